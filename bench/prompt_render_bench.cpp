// How fast a stage prompt renders: a template shaped like the platform's implement and
// mediation prompts (header lines, a directives block, context sources through index, a
// review history with several notes, an escalation condition) against a card with a long
// description. Reports renders per second; parsing is measured apart, since a prompt is
// parsed once per cache refresh and rendered once per stage run.
#include <benchmark/benchmark.h>

#include <string>

#include "templating/template.h"

namespace {

using harbinet::templating::Record;
using harbinet::templating::RecordType;
using harbinet::templating::Template;
using harbinet::templating::Value;

// A raw string, so the quotes and the JSON samples need no escaping. The dash in an opening {{-
// trims the white space before it, so a block that is left out does not leave blank lines behind.
// In the label loop the index 0 counts as false, so the comma comes only before the second and
// later labels: bug, frontend, auth.
constexpr const char* kPrompt = R"(You are an autonomous coding agent implementing a card.

WORKSPACE: {{.Workspace}}
AGENT_ID: {{.AgentID}}
BOARD_ID: {{.BoardID}}
CARD_ID: {{.CardID}}
EXECUTION_ID: {{.ExecutionID}}
{{- if .ProjectDirectives }}

=== PROJECT DIRECTIVES (MANDATORY — FAILURE TO COMPLY = REVIEW REJECTION) ===
{{ .ProjectDirectives }}
Compliance checklist:
1. Every change follows the directives above.
2. State in your summary how each directive was honoured.
{{- end }}

=== CARD ===
Title: {{.Card.Title}}
Labels: {{range $i, $l := .Card.Labels}}{{if $i}}, {{end}}{{$l}}{{else}}none{{end}}
{{.Card.Description}}

=== SPECIFICATION ===
{{index .ContextSources "spec"}}
{{- with index .ContextSources "notes" }}
Notes: {{ . }}
{{- end }}
{{- if .ReviewHistory }}

=== REVIEW HISTORY (pre-fetched, authoritative) ===
{{- range .Reviews }}
--- {{ .Title }} (created {{ .CreatedAt }}) ---
{{ .Content }}
{{ end -}}
=== END REVIEW HISTORY ===
{{- end }}
{{- if and (gt .ReworkAttempt 0) (ge .ReworkAttempt .MaxReworkAttempts) }}
ESCALATION WARNING: attempt {{.ReworkAttempt}} of {{.MaxReworkAttempts}}.
{{- end }}

Steps:
1. Call get_project_context with workspace {{printf "%q" .Workspace}} and get_card with card {{.CardID}}.
2. Read the code, implement following the project's conventions, write tests if the project has them.
3. Do NOT commit or push — the orchestrator handles git operations.
4. Call log_execution_update (agent {{.AgentID}}, execution {{.ExecutionID}}, status "running").

Response formats (EXACTLY this JSON, no markdown, no extra text):
{"status": "done", "summary": "<what you did>"}
{"status": "blocked", "summary": "<why>"}
)";

// One copy of the sentence is 158 bytes, so the length grows in steps of that: paragraph(6) gives
// 948 bytes and paragraph(10) gives 1580.
std::string paragraph(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out +=
        "The login form must reject empty passwords and show the server's message under the "
        "field; keep the existing keyboard shortcuts and add tests for each branch. ";
  }
  return out;
}

// Builds the data from the inside out: the card and the reviews are finished before they are set
// in the context. The results of Set are discarded, so a refused assignment would go unnoticed;
// keep the names used here in step with the lists given to RecordType::Make and with the fields
// that kPrompt reads.
Value stageData() {
  static const auto kCard =
      RecordType::Make("Card", {{"Title", ""}, {"Description", ""}, {"Labels", Value::List({})}});
  static const auto kNote =
      RecordType::Make("Note", {{"Title", ""}, {"CreatedAt", ""}, {"Content", ""}});
  // Must follow kCard, since the default of its Card field is a record built from that type. The
  // three types are static and made once, while the records are made anew on each call.
  static const auto kContext =
      RecordType::Make("PromptContext", {{"Workspace", ""},
                                         {"AgentID", ""},
                                         {"BoardID", ""},
                                         {"CardID", ""},
                                         {"ExecutionID", ""},
                                         {"ProjectDirectives", ""},
                                         {"ReviewHistory", ""},
                                         {"ReworkAttempt", 0},
                                         {"MaxReworkAttempts", 0},
                                         {"ContextSources", Value::Map({}, Value(""))},
                                         {"Card", Record(kCard).Build()},
                                         {"Reviews", Value::List({})}});

  Record card(kCard);
  (void)card.Set("Title", "Reject empty passwords on the login form");
  (void)card.Set("Description", paragraph(40));  // about 7 KB
  (void)card.Set("Labels", Value::List({"bug", "frontend", "auth"}));

  harbinet::templating::List reviews;
  for (int i = 0; i < 4; ++i) {
    // A fresh record per review, so nothing carries over from the one before. The first, i = 0,
    // becomes "Review 1: request_changes" dated 2026-03-01; the date pattern has room for one
    // digit, so it holds for up to nine reviews.
    Record note(kNote);
    (void)note.Set("Title", "Review " + std::to_string(i + 1) + ": request_changes");
    (void)note.Set("CreatedAt", "2026-03-0" + std::to_string(i + 1) + "T10:00:00Z");
    (void)note.Set("Content", paragraph(6));
    reviews.push_back(note.Build());
  }

  // These values switch on each optional block of the prompt: directives, notes and review history
  // are not empty, and attempt 3 of 3 is above 0 and has reached the maximum, so the escalation
  // warning appears. Emptying one of them would shorten the output and make results incomparable
  // with earlier ones.
  Record ctx(kContext);
  (void)ctx.Set("Workspace", "acme");
  (void)ctx.Set("AgentID", "agent-7f3a");
  (void)ctx.Set("BoardID", "board-19");
  (void)ctx.Set("CardID", "card-4242");
  (void)ctx.Set("ExecutionID", "exec-9001");
  (void)ctx.Set("ProjectDirectives",
                "Use tabs. Every public function has a doc comment.\n"
                "No new dependencies without approval.");
  (void)ctx.Set("ReviewHistory", "present");
  (void)ctx.Set("ReworkAttempt", 3);
  (void)ctx.Set("MaxReworkAttempts", 3);
  (void)ctx.Set(
      "ContextSources",
      Value::Map({{"spec", paragraph(10)}, {"notes", "Pair with the auth team."}}, Value("")));
  (void)ctx.Set("Card", card.Build());
  (void)ctx.Set("Reviews", Value::List(std::move(reviews)));
  return ctx.Build();
}

// Parsing and building the data happen before the loop, so only Execute and the handling of its
// output are timed.
void BM_RenderStagePrompt(benchmark::State& state) {
  auto tmpl = Template::Parse("prompt", kPrompt);
  if (!tmpl) {
    state.SkipWithError(tmpl.error().message().c_str());
    return;
  }
  const Value data = stageData();
  // Holds the size of the last render. It can stand for all of them in the byte rate below because
  // the template and the data stay the same between iterations.
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tmpl->Execute(data);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    // Keeps the compiler from dropping a render whose text is not used otherwise.
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());  // renders per second
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderStagePrompt);

// The parsed template is destroyed at the end of each pass, so freeing it is part of the measured
// time. A parse error is not reported here; BM_RenderStagePrompt parses the same text and reports
// it.
void BM_ParseStagePrompt(benchmark::State& state) {
  for (auto _ : state) {
    auto tmpl = Template::Parse("prompt", kPrompt);
    benchmark::DoNotOptimize(tmpl);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStagePrompt);

}  // namespace

// Expands to the definition of main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
