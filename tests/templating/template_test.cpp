/*
 * Checks template rendering from parsing through to output and error reporting. Two tables drive
 * most of it: one pairs template texts with exact output, the other with the phase, position and
 * reason of the failure, and both render against the single record that promptData builds. The
 * remaining tests cover full error messages, one parsed template executed from several threads,
 * output and step limits, nesting depth, and the checks a record makes when a field is set.
 * Expected strings depend on the exact values in the shared record, so changing a value there
 * means revisiting rows in both tables.
 */
#include "templating/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace harbinet::templating {
namespace {

// The data most cases render: a record shaped like a stage prompt's context, with a map
// of texts (ContextSources), a map of anything (Extra) and a nested record (Pair).
Value promptData() {
  // Field order matters: the expected text "{x 1}" prints A before B. Being static, the type is
  // made on the first call and reused by later ones.
  static const auto kPair = RecordType::Make("Pair", {{"A", ""}, {"B", 0}});
  // Each entry gives a field name and its starting value. That value also settles what the field
  // accepts later: a field declared with "" refuses a number, as the Record test at the end shows.
  // The type name is visible to templates' users too, since the unknown-field row expects
  // "workloop.PromptContext" in its reason.
  static const auto kContext =
      RecordType::Make("workloop.PromptContext", {{"Workspace", ""},
                                                  {"CardID", ""},
                                                  {"ReworkAttempt", 0},
                                                  {"MaxReworkAttempts", 0},
                                                  {"ProjectDirectives", ""},
                                                  {"ReviewHistory", ""},
                                                  {"ContextSources", Value::Map({}, Value(""))},
                                                  {"Labels", Value::List({})},
                                                  {"Nums", Value::List({})},
                                                  {"Score", 0.0},
                                                  {"Done", false},
                                                  {"Extra", Value::Map({})},
                                                  {"Pair", Record(kPair).Build()}});
  // Set reports a refusal by returning false, so each call is wrapped in an expectation. Without
  // that, a misspelt field would keep its default and show up later as a puzzling mismatch in some
  // row.
  Record pair(kPair);
  EXPECT_TRUE(pair.Set("A", "x"));
  EXPECT_TRUE(pair.Set("B", 1));
  Record r(kContext);
  // The length counts: the len row expects 4, and slicing from 1 to 3 expects "cm".
  EXPECT_TRUE(r.Set("Workspace", "acme"));
  EXPECT_TRUE(r.Set("CardID", "c-42"));
  // Two attempts against a maximum of three keeps the escalation row on its else branch: gt 2 0
  // holds but ge 2 3 does not, so it prints "ok". The companion row uses the constant 3 in place
  // of this field to reach the other branch.
  EXPECT_TRUE(r.Set("ReworkAttempt", 2));
  EXPECT_TRUE(r.Set("MaxReworkAttempts", 3));
  EXPECT_TRUE(r.Set("ProjectDirectives", "Use tabs."));
  // The second argument is the value an index lookup yields for an absent key, here an empty text.
  // So index with "missing" prints "[]", while the field form .ContextSources.missing still prints
  // "[<no value>]". The keys are given out of order so that the sorted output, notes before spec,
  // proves something.
  EXPECT_TRUE(r.Set("ContextSources", Value::Map({{"spec", "S"}, {"notes", "N"}}, Value(""))));
  EXPECT_TRUE(r.Set("Labels", Value::List({"bug", "ui"})));
  // The break and continue row needs values on both sides of 3 and 4, so shortening this list
  // changes what that row covers.
  EXPECT_TRUE(r.Set("Nums", Value::List({1, 2, 3, 4, 5, 6})));
  // Declared as a float, so comparing it with the integer 1 fails on the types before the values
  // matter; one of the failing rows relies on that.
  EXPECT_TRUE(r.Set("Score", 0.5));
  // Keeps three kinds of emptiness apart: a key stored with nil, a key that holds an empty list,
  // and "missing", which must stay absent. With no fallback value given to this map, looking up an
  // absent key by index prints "<no value>" and not an empty text.
  EXPECT_TRUE(r.Set("Extra", Value::Map({{"nil", Value::Nil()},
                                         {"emptylist", Value::List({})},
                                         {"list", Value::List({"x", "y"})},
                                         {"n", 7}})));
  EXPECT_TRUE(r.Set("Pair", pair.Build()));
  // Done is left unset on purpose of the rows that read it: it keeps its declared false, which
  // sends the "if false else" row to "no".
  return r.Build();
}

// One successful rendering. The comparison is byte for byte, so whitespace left behind by trim
// markers counts.
struct Golden {
  const char* name;
  std::string text;
  std::string want;
};

TEST(TemplateGolden, RendersAsWritten) {
  // C++ undoes its own escapes first: "\\n" reaches the template as a backslash and an n, "\n" as
  // a real newline. Two rows worth tracing: over 1 to 6, "break and continue" prints 1 and 2,
  // skips 3, prints 4 and stops at 5, giving "124". In "iteration scope" each pass prints the
  // outer $x, then declares an inner one that ends with the pass, so the labels bug and ui give
  // "1bug1ui1", the last 1 being the untouched outer variable.
  const Golden cases[] = {
      // Text, trim markers and comments.
      {"plain text", "plain text", "plain text"},
      {"trim both sides", "a  {{- \"b\" -}}  c", "abc"},
      {"trim takes newlines", "a \n\t{{- .Workspace -}}\n\n b", "aacmeb"},
      {"trimmed comment", "a \n{{- /* note */ -}}\n b", "ab"},
      {"comment alone", "{{/* only a comment */}}x", "x"},
      {"minus number is no trim marker", "x {{-3}} y", "x -3 y"},
      {"spaces inside action", "{{   .Workspace   }}", "acme"},
      {"output is not escaped", "{{\"<b>&'\\\"\"}}", "<b>&'\""},
      {"directives block",
       "Header\n{{- if .ProjectDirectives }}\nDIRECTIVES: {{ .ProjectDirectives }}\n{{- end }}\n"
       "Done",
       "Header\nDIRECTIVES: Use tabs.\nDone"},
      // Fields, maps and records.
      {"record fields", "{{.Workspace}}/{{.CardID}}", "acme/c-42"},
      {"numbers and bools", "{{.Score}} {{.Done}} {{.ReworkAttempt}}", "0.5 false 2"},
      {"map through field", "{{.ContextSources.spec}}", "S"},
      {"missing key through field", "[{{.ContextSources.missing}}]", "[<no value>]"},
      {"missing key through index", "[{{index .ContextSources \"missing\"}}]", "[]"},
      {"present key through index", "{{index .ContextSources \"spec\"}}", "S"},
      {"missing key of a map of anything", "[{{index .Extra \"missing\"}}]", "[<no value>]"},
      {"nil entry", "[{{.Extra.nil}}]", "[<no value>]"},
      {"missing key printed", "{{print .Extra.missing}}", "<nil>"},
      {"chain through missing key", "[{{.Extra.missing.deeper}}]", "[<no value>]"},
      {"root variable", "{{$.Workspace}}", "acme"},
      {"nested record", "{{.Pair.A}}{{.Pair.B}}", "x1"},
      {"list value", "{{.Labels}}", "[bug ui]"},
      {"map value, sorted", "{{.ContextSources}}", "map[notes:N spec:S]"},
      {"map of anything", "{{.Extra}}", "map[emptylist:[] list:[x y] n:7 nil:<nil>]"},
      {"record value", "{{.Pair}}", "{x 1}"},
      {"record with field names", "{{printf \"%+v\" .Pair}}", "{A:x B:1}"},
      {"parenthesised chain", "{{(.ContextSources).spec}}", "S"},
      // Conditionals.
      {"if true", "{{if .ProjectDirectives}}D:{{.ProjectDirectives}}{{end}}", "D:Use tabs."},
      {"if false else", "{{if .Done}}yes{{else}}no{{end}}", "no"},
      {"else if chain",
       "{{if eq .ReworkAttempt 1}}one{{else if eq .ReworkAttempt 2}}two{{else}}many{{end}}", "two"},
      {"empty values are false",
       "{{if 0}}a{{end}}{{if 0.0}}b{{end}}{{if \"\"}}c{{end}}{{if .Extra.emptylist}}d{{end}}"
       "{{if .Extra.missing}}e{{end}}{{if .Extra.nil}}f{{end}}{{if .Pair}}record{{end}}",
       "record"},
      {"escalation below the maximum",
       "{{if and (gt .ReworkAttempt 0) (ge .ReworkAttempt .MaxReworkAttempts)}}ESCALATE{{else}}"
       "ok{{end}}",
       "ok"},
      {"escalation at the maximum", "{{if and (gt 3 0) (ge 3 .MaxReworkAttempts)}}ESCALATE{{end}}",
       "ESCALATE"},
      {"with sets dot", "{{with .ContextSources.spec}}[{{.}}]{{else}}none{{end}}", "[S]"},
      {"with else", "{{with .ContextSources.missing}}[{{.}}]{{else}}none{{end}}", "none"},
      {"with declares", "{{with $x := .Workspace}}{{$x}}/{{.}}{{end}}", "acme/acme"},
      {"else with chain", "{{with 0}}a{{else with \"\"}}b{{else with \"z\"}}{{.}}{{end}}", "z"},
      {"if declaration seen in both branches",
       "{{if $v := .ContextSources.spec}}{{$v}}{{else}}{{$v}}!{{end}}", "S"},
      // Range.
      {"range list", "{{range .Labels}}<{{.}}>{{end}}", "<bug><ui>"},
      {"range map in key order", "{{range $k, $v := .ContextSources}}{{$k}}={{$v}};{{end}}",
       "notes=N;spec=S;"},
      {"range one variable", "{{range $v := .Labels}}{{$v}}{{end}}", "bugui"},
      {"range index", "{{range $i, $e := .Labels}}{{if $i}}, {{end}}{{$e}}{{end}}", "bug, ui"},
      {"range else on empty", "{{range .Extra.emptylist}}x{{else}}empty{{end}}", "empty"},
      {"range else on missing", "{{range .Extra.missing}}x{{else}}none{{end}}", "none"},
      {"range over an integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"break and continue",
       "{{range $i, $e := .Nums}}{{if eq $e 3}}{{continue}}{{end}}{{if gt $e 4}}{{break}}{{end}}"
       "{{$e}}{{end}}",
       "124"},
      {"break inside with inside range",
       "{{range .Nums}}{{with eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"root inside range", "{{range .Labels}}{{$.Workspace}}:{{.}} {{end}}", "acme:bug acme:ui "},
      {"nested ranges",
       "{{range .Labels}}{{$l := .}}{{range $.Extra.list}}{{$l}}{{.}} {{end}}{{end}}",
       "bugx bugy uix uiy "},
      // Variables and scopes.
      {"declaration prints nothing", "{{$x := 5}}[{{$x}}]", "[5]"},
      {"iteration scope", "{{$x := 1}}{{range .Labels}}{{$x}}{{$x := .}}{{$x}}{{end}}{{$x}}",
       "1bug1ui1"},
      {"assignment reaches outer variable", "{{$n := 0}}{{range .Labels}}{{$n = .}}{{end}}{{$n}}",
       "ui"},
      {"shadowing ends with the block",
       "{{$x := \"a\"}}{{if true}}{{$x := \"b\"}}{{$x}}{{end}}{{$x}}", "ba"},
      {"variable chain", "{{$c := .ContextSources}}{{$c.spec}}", "S"},
      // Literals.
      {"literals",
       "{{0x1F}} {{1e3}} {{'a'}} {{-0.5}} {{1_000}} {{`raw\\n`}} {{\"tab\\tx\"}} {{true}}",
       "31 1000 97 -0.5 1000 raw\\n tab\tx true"},
      {"escapes in strings", "{{\"\\x41\\101\\u00e9\\U0001F600\"}}", "AA\u00e9\U0001F600"},
      // Functions.
      {"and returns deciding operand", "{{and 1 0 \"x\"}}|{{and 1 \"x\"}}", "0|x"},
      {"or returns deciding operand", "{{or 0 \"\" \"y\"}}|[{{or 0 \"\"}}]", "y|[]"},
      {"and, or short-circuit", "{{or 1 .NoSuchField}}{{and 0 .NoSuchField}}", "10"},
      {"not", "{{not 0}} {{not .Labels}}", "true false"},
      {"eq with several operands", "{{eq 1 2 3 1}} {{eq \"a\" \"b\"}}", "true false"},
      {"eq nil with a value", "{{eq .Extra.missing \"x\"}} {{eq .Extra.nil nil}}", "false true"},
      {"eq records", "{{eq .Pair .Pair}}", "true"},
      {"orderings",
       "{{ne 1 2}} {{lt 1.5 2.5}} {{le \"a\" \"a\"}} {{gt 3 2}} {{ge 1 2}} {{lt \"a\" \"b\"}}",
       "true true true true false true"},
      {"index list and nested", "{{index .Labels 1}} {{index .Extra \"list\" 0}}", "ui x"},
      {"index of a text gives a byte", "{{index \"A\" 0}}", "65"},
      {"len", "{{len .Labels}} {{len .Workspace}} {{len .ContextSources}}", "2 4 2"},
      {"slice", "{{slice .Workspace 1 3}} {{slice .Labels 1}} {{slice .Workspace}}",
       "cm [ui] acme"},
      {"print spacing", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"html", "{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"html of several operands", "{{html 1 .Extra.missing}}", "1&lt;no value&gt;"},
      {"js", "{{js `it's <b> \"q\" = \\`}}", R"(it\'s \u003Cb\u003E \"q\" \u003D \\)"},
      {"urlquery", "{{urlquery \"a b&c=d/\u00e9\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"pipeline into printf", "{{.Workspace | printf \"%s!\"}}", "acme!"},
      {"piped value goes last", "{{\"x\" | printf \"%s-%s\" \"y\"}}", "y-x"},
      {"pipeline into len", "{{.Labels | len}}", "2"},
      {"parenthesised call", "{{printf \"%d\" (len .Labels)}}", "2"},
      {"piped format", "{{\"%d apples\" | printf}}", "%!d(MISSING) apples"},
      // printf verbs, widths and complaints.
      {"printf texts", "{{printf \"%5s|%-5s|%.2s\" \"ab\" \"cd\" \"xyz\"}}", "   ab|cd   |xy"},
      {"printf integers", "{{printf \"%d %5d %-5d| %05d %x %X %o %b\" 42 42 42 -42 255 255 8 5}}",
       "42    42 42   | -0042 ff FF 10 101"},
      {"printf %v", "{{printf \"%v %v %v %v\" 1 1.5 \"s\" true}}", "1 1.5 s true"},
      {"printf %q", "{{printf \"%q %q\" \"a\\\"b\" 'x'}}", "\"a\\\"b\" 'x'"},
      {"printf %#q backquotes texts only", "{{printf \"%#q %#q %#q\" \"a\" \"a`b\" 'x'}}",
       "`a` \"a`b\" 'x'"},
      {"printf %t", "{{printf \"%t %t\" true false}}", "true false"},
      {"printf floats",
       "{{printf \"%f %.2f %8.3f %e %g\" 3.14159 3.14159 3.14159 1234.5678 0.000012}}",
       "3.141590 3.14    3.142 1.234568e+03 1.2e-05"},
      {"printf %x of a text", "{{printf \"%x %X\" \"hi\" \"hi\"}}", "6869 6869"},
      {"printf width from arguments", "{{printf \"%*d|%-*d\" 4 7 3 8}}", "   7|8  "},
      {"printf argument indexes", "{{printf \"%[2]s %[1]s\" \"a\" \"b\"}}", "b a"},
      {"printf signs", "{{printf \"%+d % d\" 5 5}}", "+5  5"},
      {"printf %c", "{{printf \"%c%c\" 72 105}}", "Hi"},
      {"printf %T", "{{printf \"%T %T %T\" 1 \"s\" .Labels}}", "int string []interface {}"},
      {"printf mixed widths", "{{printf \"%6.2f|%-8v|\" 2.5 \"ab\"}}", "  2.50|ab      |"},
      {"printf %v precision", "{{printf \"%.3v\" 3.14159}}", "3.14"},
      {"printf percent", "{{printf \"100%%\"}}", "100%"},
      {"printf wrong type", "{{printf \"%d|%s\" \"s\" 5}}", "%!d(string=s)|%!s(int=5)"},
      {"printf missing", "{{printf \"%s\"}}", "%!s(MISSING)"},
      {"printf extra", "{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
      {"printf bad verb", "{{printf \"%z\" 1}}", "%!z(int=1)"},
      {"printf no verb", "{{printf \"%\"}}", "%!(NOVERB)"},
      {"printf list", "{{printf \"%v|%d\" .Labels .Nums}}", "[bug ui]|[1 2 3 4 5 6]"},
      {"printf nil", "{{printf \"%v|%d\" .Extra.missing .Extra.nil}}", "<nil>|%!d(<nil>)"},
  };
  const Value data = promptData();
  // The rows share one const value and no variables carry over between them, so a row can be added
  // or moved without affecting its neighbours.
  for (const auto& c : cases) {
    auto out = Render("prompt", c.text, data);
    // A row that fails to render ends the whole test here, because there is no output to
    // dereference below. The streamed error is evaluated only when the assertion fails, so error()
    // is not called on a successful result.
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // A wrong output is recorded but the loop goes on, so one run lists the mismatches of several
    // rows.
    EXPECT_EQ(*out, c.want) << c.name << "\n  template: " << c.text;
  }
}

// One expected failure, checked field by field and not through the formatted message, so that a
// row shows which part went wrong.
struct Failing {
  // Mostly a label for test output, but the loop below also looks for the exact name "too deep";
  // renaming that row would leave its empty template in place.
  const char* name;
  std::string text;
  // Render parses and executes in one call, so this is what tells a text that was refused outright
  // from one that parsed and then failed on the data.
  TemplateError::Phase phase;
  size_t line;
  // Counted from 1 within the line, delimiters included, so a node right after an opening "{{" at
  // the line start is at 3. For parse errors it can mark where the problem was noticed and not
  // where it began: "{{print (1}}" reports 11, the closing delimiter, although the parenthesis
  // opens at 9.
  size_t column;
  // The bare cause, without the template name, position or context that message() puts in front.
  std::string reason;
};

// Every one of these makes the caller fall back to its built-in prompt.
TEST(TemplateGolden, FailuresCarryLineAndColumn) {
  using P = TemplateError::Phase;
  // Rows with valid syntax but unsuitable data belong in the second half: .Nope parses and fails
  // only once a record without that field is supplied. An undefined variable or function, by
  // contrast, is caught while parsing, so those rows need no data to fail.
  const Failing cases[] = {
      // Parse errors.
      {"missing pipeline", "line1\n  {{if}}x{{end}}", P::kParse, 2, 7, "missing value for if"},
      {"unclosed action", "ab{{.X", P::kParse, 1, 7, "unclosed action"},
      {"stray end", "x{{end}}", P::kParse, 1, 4, "unexpected {{end}}"},
      {"stray else", "{{else}}", P::kParse, 1, 7, "unexpected {{else}}"},
      {"unfinished if", "{{if .X}}a", P::kParse, 1, 11, "unexpected EOF"},
      {"unknown function", "{{foo 1}}", P::kParse, 1, 3, "function \"foo\" not defined"},
      {"undefined variable", "{{$x}}", P::kParse, 1, 3, "undefined variable \"$x\""},
      {"assignment to undeclared", "{{$x = 1}}", P::kParse, 1, 3, "undefined variable \"$x\""},
      {"variable out of scope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}", P::kParse, 1, 29,
       "undefined variable \"$x\""},
      {"break outside range", "{{break}}", P::kParse, 1, 3, "{{break}} outside {{range}}"},
      {"continue in range else", "{{range .L}}{{else}}{{continue}}{{end}}", P::kParse, 1, 23,
       "{{continue}} outside {{range}}"},
      {"constant in pipeline", "{{if .Done}}\n  {{else}}\n  {{.Workspace | 3}}\n{{end}}", P::kParse,
       3, 18, "non executable command in pipeline stage 2"},
      {"template calls", "{{template \"x\"}}", P::kParse, 1, 3, "{{template}} is not supported"},
      {"unterminated string", "{{ \"abc }}", P::kParse, 1, 4, "unterminated quoted string"},
      {"bad escape", "{{ \"\\z\" }}", P::kParse, 1, 4, "invalid syntax"},
      {"bad number", "{{12abc}}", P::kParse, 1, 3, "bad number syntax: \"12a\""},
      {"illegal number", "{{0x}}", P::kParse, 1, 3, "illegal number syntax: \"0x\""},
      {"huge number", "{{99999999999999999999}}", P::kParse, 1, 3,
       "99999999999999999999 overflows int"},
      {"unclosed comment", "{{/* x", P::kParse, 1, 3, "unclosed comment"},
      {"comment not alone", "{{/* x */ .A}}", P::kParse, 1, 3,
       "comment ends before closing delimiter"},
      {"unexpected right paren", "{{print 1)}}", P::kParse, 1, 10, "unexpected right paren"},
      {"unclosed paren", "{{print (1}}", P::kParse, 1, 11, "unclosed left paren"},
      {"dot after constant", "{{\"a\".B}}", P::kParse, 1, 3,
       "unexpected . after term \"\\\"a\\\"\""},
      {"bad character", "{{.A!}}", P::kParse, 1, 3, "bad character U+0021 '!'"},
      {"too many range variables", "{{range $a, $b, $c := .}}{{end}}", P::kParse, 1, 15,
       "too many declarations in range"},
      {"too deep", "", P::kParse, 0, 0, ""},  // built below
      // Execution errors.
      {"unknown record field", "{{.Nope}}", P::kExecute, 1, 3,
       "can't evaluate field Nope in type workloop.PromptContext"},
      {"unknown nested field", "\n\n  {{.Pair.C}}", P::kExecute, 3, 5,
       "can't evaluate field C in type Pair"},
      {"field of a text", "{{.Workspace.X}}", P::kExecute, 1, 3,
       "can't evaluate field X in type string"},
      {"field of nil", "{{.Extra.nil.x}}", P::kExecute, 1, 3,
       "nil pointer evaluating interface {}.x"},
      {"index out of range", "{{index .Labels 5}}", P::kExecute, 1, 3,
       "error calling index: index out of range: 5"},
      {"index with a text", "{{index .Labels \"a\"}}", P::kExecute, 1, 3,
       "error calling index: cannot index slice/array with type string"},
      {"index a record", "{{index .Pair \"A\"}}", P::kExecute, 1, 3,
       "error calling index: can't index item of type Pair"},
      {"incompatible comparison", "{{lt 1 \"a\"}}", P::kExecute, 1, 3,
       "error calling lt: incompatible types for comparison"},
      {"int against float", "{{eq .Score 1}}", P::kExecute, 1, 3,
       "error calling eq: incompatible types for comparison"},
      {"lists cannot be compared", "{{eq .Labels .Labels}}", P::kExecute, 1, 3,
       "error calling eq: non-comparable type []interface {}"},
      {"bools are not ordered", "{{lt true false}}", P::kExecute, 1, 3,
       "error calling lt: invalid type for comparison"},
      {"missing value is not ordered", "{{gt .Extra.missing 1}}", P::kExecute, 1, 3,
       "error calling gt: invalid type for comparison"},
      {"eq alone", "{{eq 1}}", P::kExecute, 1, 3,
       "error calling eq: missing argument for comparison"},
      {"len of int", "{{len 3}}", P::kExecute, 1, 3, "error calling len: len of type int"},
      {"slice bounds", "{{slice .Workspace 3 1}}", P::kExecute, 1, 3,
       "error calling slice: invalid slice index: 3 > 1"},
      {"printf format not a text", "{{printf 3}}", P::kExecute, 1, 10, "expected string; found 3"},
      {"printf format value not a text", "{{printf .ReworkAttempt}}", P::kExecute, 1, 10,
       "wrong type for value; expected string; got int"},
      {"range over a text", "{{range .Workspace}}{{end}}", P::kExecute, 1, 1,
       "range can't iterate over acme"},
      {"nil command", "{{nil}}", P::kExecute, 1, 3, "nil is not a command"},
      {"arguments to a constant", "{{1 2}}", P::kExecute, 1, 3,
       "can't give argument to non-function 1"},
      {"arguments to a field", "{{.Labels 1}}", P::kExecute, 1, 3,
       "Labels has arguments but cannot be invoked as function"},
      {"arguments to a map key", "{{.Extra.n 1}}", P::kExecute, 1, 3,
       "n is not a method but has arguments"},
      {"wrong argument count", "{{not}}", P::kExecute, 1, 3,
       "wrong number of args for not: want 1 got 0"},
      {"range int with two variables", "{{range $i, $v := 3}}{{end}}", P::kExecute, 1, 1,
       "can't use 3 to iterate over more than one variable"},
  };
  const Value data = promptData();
  // Taken by value because the table is const and the "too deep" row is filled in on the copy.
  for (auto c : cases) {
    if (std::string(c.name) == "too deep") {
      // The parentheses start at column 3 and 200 levels are allowed, so the 201st is the one
      // refused, at column 3 + 200 = 203. Any count above 200 would report the same place; a
      // different depth limit would move the column.
      c.text = "{{" + std::string(300, '(') + "1" + std::string(300, ')') + "}}";
      c.line = 1;
      c.column = 203;
      c.reason = "max expression depth exceeded";
    }
    auto out = Render("prompt", c.text, data);
    // The output is read only when the assertion fails, which is exactly when there is one to
    // read.
    ASSERT_FALSE(out) << c.name << " rendered: " << *out;
    // The result carries a general error, so the specific type has to be recovered before its
    // phase and position can be read. A null pointer means some other kind of error, and the
    // assertion below stops before it is dereferenced.
    const auto* e = base::as<TemplateError>(out.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->phase, c.phase) << c.name << ": " << e->message();
    EXPECT_EQ(e->reason, c.reason) << c.name;
    EXPECT_EQ(e->line, c.line) << c.name << ": " << e->message();
    EXPECT_EQ(e->column, c.column) << c.name << ": " << e->message();
  }
}

// Pins the complete wording of message(), which the table above leaves alone. A parse failure
// gives name, line, column and reason; an execution failure adds the template being executed and
// the text of the failing node.
TEST(TemplateError, MessagesNameTemplateLocationAndContext) {
  auto parsed = Template::Parse("prompt", "ok\n{{if}}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "template: prompt:2:5: missing value for if");

  auto tmpl = Template::Parse("prompt", "a\n {{printf \"%s\" .ContextSources.spec.Deeper.Still}}");
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  auto out = tmpl->Execute(promptData());
  ASSERT_FALSE(out);
  // The context is the failing node's text, cut at 20 bytes.
  EXPECT_EQ(out.error().message(),
            "template: prompt:2:16: executing \"prompt\" at <.ContextSources.spec...>: can't "
            "evaluate field Deeper in type string");
}

// One Template is executed by four threads at once with no lock, so Execute has to keep its
// working state out of the shared object. Storing per-run data in Template would break this use.
TEST(Template, ParsedOnceExecutesWithDifferentData) {
  auto tmpl = Template::Parse("prompt", "{{.Name}}:{{len .Items}}");
  ASSERT_TRUE(tmpl);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own element with no lock and no
  // reallocation underneath the others.
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing its own i. The template and
    // outs are captured by reference, which holds only because both outlive the joins below.
    threads.emplace_back([&, i] {
      // Parentheses, not braces, select the count-and-value form: thread 2 gets two elements and
      // should print "t2:2". Thread 0 covers the empty list.
      List items(static_cast<size_t>(i), Value(1));
      auto out = tmpl->Execute(
          Value::Map({{"Name", "t" + std::to_string(i)}, {"Items", Value::List(items)}}));
      // An error's text is stored in place of the output, so a failure in a thread shows up in the
      // final comparison.
      outs[static_cast<size_t>(i)] = out ? *out : out.error().message();
    });
  }
  // Joining must come before outs is read, or the comparison would race with the writes.
  for (auto& t : threads) t.join();
  EXPECT_EQ(outs, (std::vector<std::string>{"t0:0", "t1:1", "t2:2", "t3:3"}));
}

// Each oversized template is short and parses without complaint; the limits belong to Execute,
// which is why the cases parse first and pass them in afterwards.
TEST(Template, LimitsStopRunawayTemplates) {
  const Value data = promptData();
  struct Case {
    const char* text;
    Limits limits;
    std::string reason;
  };
  // Each row leaves the other limit with room to spare, so the reason shows which one tripped. The
  // first loop has an empty body and writes nothing, so only counting steps can stop it. In the
  // second, 50 passes of 1000 bytes reach 50000 and the next one goes over. The third asks for
  // 2,000,000 bytes in a single call, where counting steps would be no help.
  const Case cases[] = {
      {"{{range 1000000000}}{{end}}",
       {.maxOutputBytes = 1 << 20, .maxSteps = 10000},
       "execution took more than 10000 steps"},
      {"{{range 100}}{{printf \"%1000s\" \"x\"}}{{end}}",
       {.maxOutputBytes = 50000, .maxSteps = 1000000},
       "output longer than 50000 bytes"},
      {"{{printf \"%1000000s%1000000s\" \"a\" \"b\"}}",
       {.maxOutputBytes = 1000, .maxSteps = 100},
       "output longer than 1000 bytes"},
  };
  for (const auto& c : cases) {
    auto tmpl = Template::Parse("prompt", c.text);
    ASSERT_TRUE(tmpl) << c.text;
    auto out = tmpl->Execute(data, c.limits);
    ASSERT_FALSE(out) << c.text;
    const auto* e = base::as<TemplateError>(out.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason) << c.text;
  }
  // The same template within its limits renders.
  auto small = Template::Parse("prompt", "{{range 3}}{{printf \"%3s\" \"x\"}}{{end}}");
  ASSERT_TRUE(small);
  // Three passes of three bytes make exactly 9, so this also fixes the limit as inclusive: output
  // as long as maxOutputBytes is still accepted.
  auto out = small->Execute(data, {.maxOutputBytes = 9, .maxSteps = 100});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "  x  x  x");
}

TEST(Template, NestingUpToTheLimitRenders) {
  // Each level of structure or parentheses is one level of recursion in the parser and the
  // executor; the limit keeps the stack bounded whatever the template.
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "x") {
    // The closers mirror the openers around inner. For depth 2 with "{{if 1}}" and "{{end}}" the
    // result is "{{if 1}}{{if 1}}x{{end}}{{end}}".
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += inner;
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Pairs of 200 and 201 pin the boundary from both sides, for blocks and for parentheses. The
  // outer print in the last two rows is not itself parenthesised and does not use up a level.
  const Case cases[] = {
      {nested(200, "{{if 1}}", "{{end}}"), true},
      {nested(201, "{{if 1}}", "{{end}}"), false},
      {nested(200, "{{range 1}}", "{{end}}"), true},
      {"{{print " + nested(200, "(print ", ")", "\"x\"") + "}}", true},
      {"{{print " + nested(201, "(print ", ")", "\"x\"") + "}}", false},
  };
  for (const auto& c : cases) {
    // The templates use constants alone, so an empty value is enough as data.
    auto out = Render("prompt", c.text, Value());
    // Compares success with the expected flag, so a row expecting failure accepts any error. The
    // text is cut to 40 bytes in the report because a nested one runs to thousands.
    EXPECT_EQ(out.has_value(), c.ok)
        << c.text.substr(0, 40) << ": " << (out ? *out : out.error().message());
  }
  // An else-if chain nests one level per branch.
  std::string chain = "{{if 0}}a";
  // With the opening if this makes 151 levels, within the 200 allowed. The condition eq i 149
  // holds only for the last branch, so execution has to go through every false branch down to the
  // deepest one before printing a single "b". One {{end}} closes the whole chain.
  for (int i = 0; i < 150; ++i) chain += "{{else if eq " + std::to_string(i) + " 149}}b";
  chain += "{{end}}";
  auto out = Render("prompt", chain, Value());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "b");
}

TEST(Record, RefusesUndeclaredFieldsAndOtherKinds) {
  // The starting value fixes the kind for Name and Count, while nil leaves Any open, which is why
  // it takes a list below.
  const auto type = RecordType::Make("T", {{"Name", ""}, {"Count", 0}, {"Any", Value::Nil()}});
  Record r(type);
  // An undeclared name and a value of another kind are both refused through the return value; a
  // number is not turned into a text, nor "3" into a number.
  EXPECT_FALSE(r.Set("Nope", "x"));
  EXPECT_FALSE(r.Set("Name", 3));
  EXPECT_FALSE(r.Set("Count", "3"));
  EXPECT_TRUE(r.Set("Any", Value::List({1})));
  EXPECT_TRUE(r.Set("Name", "n"));
  // Rendering shows what the refused calls left behind: Count still has its declared 0 after "3"
  // was turned down, and Name holds the "n" set after its own refusal, giving "n 0 [1]".
  auto out = Render("t", "{{.Name}} {{.Count}} {{.Any}}", r.Build());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "n 0 [1]");
}

}  // namespace
}  // namespace harbinet::templating
