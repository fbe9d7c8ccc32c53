// Text templates in the common double-brace language: parse once, execute many times
// against a Value (see value.h), from any number of threads at once.
//
//   auto tmpl = templating::Template::Parse("prompt", text);
//   if (!tmpl) return base::fail(tmpl.error());          // "template: prompt:3:7: ..."
//   base::Result<std::string> out = tmpl->Execute(data);
//
// The language: text with actions in "{{" "}}"; "{{- " and " -}}" trim the white space
// beside them; {{/* comments */}}; pipelines of commands joined by "|", the previous
// result going last into the next command; operands .Field.Chain, ".", "$", $var.Chain,
// (pipeline).Chain, "text", `raw text`, numbers (12, -3, 0x1F, 1e3, 'a'), true, false and
// nil; variables declared with $x := and assigned with $x =, living until the "end" of
// the structure they are declared in; {{if}} {{else if}} {{else}} {{end}}, {{with}}
// {{else with}} {{else}} {{end}} (dot becomes the value), {{range}} over lists, maps (keys
// in sorted order), integers (0 to n-1) with {{else}}, "$i, $v :=", {{break}} and
// {{continue}}; the functions and, or, not, eq, ne, lt, le, gt, ge, index, slice, len,
// print, printf, println, html, js and urlquery.
//
// Truth: false, 0, "", empty lists and maps, nil and no value are false. Output is never
// escaped. A record's unknown field is an execution error; a map's missing key through a
// field prints "<no value>", through index gives the map's zero value. Comparing values of
// different kinds is an execution error, except that nil compares unequal to anything else.
//
// Template definitions and calls (define, template, block) are not part of this engine:
// a template using them fails to parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "templating/value.h"

namespace harbinet::templating {

namespace detail {
struct Tree;
}

// Why a template failed; found with base::as<TemplateError>(err).
struct TemplateError {
  enum class Phase { kParse, kExecute };
  Phase phase = Phase::kParse;
  std::string name;     // the template's name
  size_t line = 0;      // 1-based
  size_t column = 0;    // 1-based, in bytes
  std::string context;  // execution: the text of the action that failed (cut at 20 bytes)
  std::string reason;   // the bare reason, such as `unexpected "}" in operand`

  // Parse: "template: prompt:3:7: <reason>".
  // Execute: "template: prompt:3:7: executing \"prompt\" at <.Foo>: <reason>".
  std::string message() const;
};

// Bounds on one execution, so that a template cannot run away with time or memory (a
// range over a huge integer, a printf with a huge width inside a long loop).
struct Limits {
  size_t maxOutputBytes = size_t{32} << 20;
  // Roughly one step per node walked, command evaluated and loop iteration.
  uint64_t maxSteps = 20'000'000;
};

class Template {
 public:
  // Parses text. Fails with a TemplateError carrying the line and column of the first
  // fault: unknown functions and undefined variables are caught here.
  [[nodiscard]] static base::Result<Template> Parse(std::string_view name, std::string_view text);

  // Renders the template with data as "." and "$".
  [[nodiscard]] base::Result<std::string> Execute(const Value& data,
                                                  const Limits& limits = {}) const;

  const std::string& name() const;

 private:
  explicit Template(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const detail::Tree> tree_;
};

// Parse and execute in one call, for templates used once.
[[nodiscard]] base::Result<std::string> Render(std::string_view name, std::string_view text,
                                               const Value& data);

}  // namespace harbinet::templating
