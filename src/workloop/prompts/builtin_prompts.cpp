// The runner's own stage prompts. They share their header, tool calls and directives block,
// so each prompt is assembled from those pieces once and parsed once.
#include "workloop/prompts/builtin_prompts.h"

#include <array>
#include <optional>
#include <utility>

#include "templating/template.h"

namespace harbinet::workloop {
namespace {

// Starts with a line break, which leaves a blank line after the opening sentence, and ends without
// one, so the directives block or the caller's own "\n\n" can follow directly.
constexpr std::string_view kHeader = R"(
WORKSPACE: {{.Workspace}}
AGENT_ID: {{.AgentID}}
BOARD_ID: {{.BoardID}}
CARD_ID: {{.CardID}}
EXECUTION_ID: {{.ExecutionID}})";

// Placed right after the header; renders nothing without directives.
constexpr std::string_view kDirectives = R"(
{{- if .ProjectDirectives}}

=== PROJECT DIRECTIVES (MANDATORY — FAILURE TO COMPLY = REVIEW REJECTION) ===
{{.ProjectDirectives}}

Compliance checklist:
1. Every change you make follows each directive above: objectives, constraints, exclusions and coding standards.
2. Your summary says how the directives were honoured and names any directive you could not follow, with the reason.
=== END PROJECT DIRECTIVES ===
{{- end}})";

// Takes step numbers 1 and 2, so a prompt that appends it after "Steps:" has to go on with 3.
// Adding a step here means renumbering the steps in those prompts.
constexpr std::string_view kReadContext =
    R"(1. Read the project context: call the MCP tool get_project_context with workspace_slug "{{.Workspace}}" and board_id "{{.BoardID}}".
2. Read the card: call the MCP tool get_card with workspace_slug "{{.Workspace}}", board_id "{{.BoardID}}" and card_id "{{.CardID}}".)";

// Starts in lower case because it completes a sentence: its users write "While you work, " in
// front of it. It also needs ExecutionID in the data, which the mediation prompt does not mention.
constexpr std::string_view kLogProgress =
    R"(call the MCP tool log_execution_update with agent_id "{{.AgentID}}", execution_id "{{.ExecutionID}}", status "running" and a one-line summary of your progress.)";

// A whole sentence without a number or dash; the caller writes the list marker before it.
constexpr std::string_view kNoGit =
    "Do NOT commit or push — the orchestrator handles git operations.";

// Ends at the colon without a line break, so the raw string with the JSON shapes that follows must
// begin with one.
constexpr std::string_view kCodeFormats =
    "Response formats (EXACTLY this JSON, no markdown, no extra text):";
// Same rule as kCodeFormats: the shapes come on the next line, and the caller supplies the break.
// Single braces in those shapes are plain text to the template; only double braces open an action.
constexpr std::string_view kExactJSON =
    "Respond with EXACTLY this JSON (no markdown, no extra text):";

// The answers an implementation that cannot end in a diff may give instead.
constexpr std::string_view kNoDiffCases =
    R"(- The card's Done condition is a runtime observation (run the artifact and verify it), not a code change: make no change and answer "done" with resolution "needs_runtime_proof".
- You suspect that a DIFFERENT card or pull request already delivered this card's scope, but you are not certain: make no change and answer "done" with resolution "needs_reconcile", naming the card or pull request you suspect.
- You need a human's input to go on (missing credentials or access, a requirement that contradicts itself): answer "done" with resolution "cannot_proceed" and say in the summary exactly what is needed.)";

// One answer shape for each case in kNoDiffCases, in the same order and with the same resolution
// words. Change the two together, or a prompt will describe an answer it gives no shape for. It
// has no closing line break, so the "blocked" shape appended after it brings its own.
constexpr std::string_view kNoDiffShapes =
    R"({"status": "done", "resolution": "needs_runtime_proof", "summary": "<why the Done condition needs a runtime check, and how to perform it>"}
{"status": "done", "resolution": "needs_reconcile", "summary": "<the card or pull request that may already have delivered this scope>"}
{"status": "done", "resolution": "cannot_proceed", "summary": "<what a human must provide or decide>"})";

// The pieces go in a fixed order: identity, directives, steps, approval rules, special cases,
// answer shapes. The function only builds template text; the placeholders are filled when the
// prompt is rendered.
std::string implementText() {
  std::string t = "You are an autonomous coding agent implementing a card.\n";
  t.append(kHeader).append(kDirectives).append("\n\nSteps:\n").append(kReadContext);
  t.append(R"(
3. Read the code the card touches before you change it.
4. Implement the card, following the project's conventions and the directives.
5. Write tests for the change if the project has tests.
6. )");
  // The raw string before this ends in "6. ", so the git rule becomes the text of step 6 and the
  // progress call becomes step 7.
  t.append(kNoGit).append("\n7. While you work, ").append(kLogProgress);
  t.append(R"(

Approval required: before any action of these categories, call the MCP tool request_approval with the category and a description of the action, then return at once with the "needs_approval" answer (the card waits for a human decision):
- deletion: deleting files, data or resources
- schema_change: changing a database schema or a persisted data format
- deployment: deploying, releasing or publishing anything
- permission_change: changing access rights, roles, tokens or secrets
- bulk_change: changing many files or records at once beyond the card's scope

Special cases:
- The change is already shipped (the code base already does what the card asks): call request_approval with category "close_as_duplicate", naming the commit, card or pull request that delivered it, and return "needs_approval".
)");
  // The last special case is added here and not in kNoDiffCases, so that "blocked" stays apart
  // from the three "done" resolutions: it reports that the card cannot be completed, while they
  // tell how it goes on.
  t.append(kNoDiffCases)
      .append(
          "\n- You cannot complete the card and there is no code change you can make: answer "
          "\"blocked\".\n\n");
  t.append(kCodeFormats);
  // The "needs_approval" shape must carry approval_id: a decision is matched to the waiting card
  // by that id, and an answer without one cannot be reached by any decision (see
  // errUntrackableApproval).
  t.append(R"(
{"status": "done", "summary": "<what you changed and why>"}
{"status": "needs_approval", "approval_id": "<the id request_approval returned>", "summary": "<what needs approving and why>"}
)");
  t.append(kNoDiffShapes);
  t.append("\n{\"status\": \"blocked\", \"summary\": \"<why the card cannot be completed>\"}\n");
  return t;
}

// Second half of the approval path: implementText makes the agent stop with "needs_approval", and
// this prompt takes up the card once the approval is granted. It offers no "needs_approval" shape
// of its own.
std::string implementAfterApprovalText() {
  std::string t =
      "You are an autonomous coding agent continuing a card after a human approved your request.\n";
  t.append(kHeader).append(kDirectives);
  // ApprovalSummary is the one placeholder here that the first implement prompt does not use; it
  // tells the new run what was approved.
  t.append("\n\nThe approval was granted for: {{.ApprovalSummary}}\n\nSteps:\n")
      .append(kReadContext);
  t.append(R"(
3. Continue the approved action from where you stopped, exactly as it was approved, and finish the card.
4. )");
  t.append(kNoGit).append("\n5. While you work, ").append(kLogProgress);
  // Counterpart of the "close_as_duplicate" request in implementText. There the agent may only
  // ask; after the approval it answers "done" with resolution "duplicate", a shape the first
  // prompt does not offer.
  t.append(R"(

Special cases:
- The approval was to close the card as a duplicate (the change is already shipped): make no change and answer "done" with resolution "duplicate", naming in the summary the commit, card or pull request that delivered it.
)");
  t.append(kNoDiffCases)
      .append(
          "\n- You cannot complete the card and there is no code change you can make: answer "
          "\"blocked\".\n\n");
  t.append(kCodeFormats);
  t.append(R"(
{"status": "done", "summary": "<what you changed and why>"}
{"status": "done", "resolution": "duplicate", "summary": "<the commit, card or pull request that already delivered this card>"}
)");
  t.append(kNoDiffShapes);
  t.append("\n{\"status\": \"blocked\", \"summary\": \"<why the card cannot be completed>\"}\n");
  return t;
}

// The mediator changes no code. It turns the review history into a plan, which reworkImplementText
// then presents to the implementer through its ActionPlan placeholder.
std::string mediateReworkText() {
  std::string t =
      "You are an execution mediator. A card's implementation was reviewed and rejected; you "
      "analyse its review history and plan the next rework attempt.\n";
  // Writes its own header because it needs REWORK_ATTEMPT and has no use for an execution id. The
  // warning appears from the limit on: with a limit of 3, attempt 2 renders without it and attempt
  // 3 with it. The "gt 0" test keeps it away when both numbers are 0. The history is placed in the
  // prompt itself, with a fixed sentence when it is empty.
  t.append(R"(
WORKSPACE: {{.Workspace}}
AGENT_ID: {{.AgentID}}
BOARD_ID: {{.BoardID}}
CARD_ID: {{.CardID}}
REWORK_ATTEMPT: {{.ReworkAttempt}}
{{- if and (gt .ReworkAttempt 0) (ge .ReworkAttempt .MaxReworkAttempts)}}

ESCALATION WARNING: this is rework attempt {{.ReworkAttempt}} and the limit is {{.MaxReworkAttempts}}. If the same blocking issues keep coming back, or another attempt cannot resolve them, set "escalate" to true so that a human takes over.
{{- end}}

Read the card: call the MCP tool get_card with workspace_slug "{{.Workspace}}", board_id "{{.BoardID}}" and card_id "{{.CardID}}".

=== REVIEW HISTORY (pre-fetched, authoritative) ===
{{if .ReviewHistory}}{{.ReviewHistory}}{{else}}No review history available.{{end}}
=== END REVIEW HISTORY ===

Compare the reviews in order. An issue raised again after an earlier attempt is persistent; an issue an earlier review raised and a later one no longer mentions is resolved. Write the action plan for the implementer in exactly this layout:

REWORK ATTEMPT: <the attempt number>
PERSISTENT BLOCKING ISSUES:
- <file:line> — <the issue and what must change>
RESOLVED ISSUES:
- <an issue already fixed, which must not regress>
INSTRUCTIONS:
1. <a concrete step for the implementer>

)");
  t.append(kExactJSON);
  // An empty history has to escalate, since there would be no issue to plan a rework from. The
  // second shape gives the agent the exact answer for that case.
  t.append(R"(
{"action_plan": "<the plan in the layout above>", "escalate": false}
When the review history is empty, or its issues cannot be resolved by another attempt, answer:
{"action_plan": "No review history found", "escalate": true}
)");
  return t;
}

// Differs from the implement prompt in its source of work: the action plan ranks above the agent's
// own reading of the card, and the branch already holds an attempt to build on.
std::string reworkImplementText() {
  std::string t =
      "You are an autonomous coding agent reworking a card. This card was reviewed and "
      "REJECTED. Fix the issues.\n";
  t.append(kHeader).append(kDirectives);
  t.append(R"(

=== ACTION PLAN (from execution mediator — this is your authoritative instruction set) ===
{{.ActionPlan}}
=== END ACTION PLAN ===

Steps:
)");
  t.append(kReadContext);
  // The raw string ends in "- ", so the git rule appended next becomes the last item of this part
  // of the list, and the progress call gets its own dash.
  t.append(R"(
3. Carry out the action plan.

Rules:
- Do NOT start from scratch: the branch holds the previous attempt; build on it.
- Fix every persistent blocking issue of the action plan.
- Do not regress the issues it lists as resolved.
- )");
  t.append(kNoGit).append("\n- While you work, ").append(kLogProgress).append("\n\n");
  t.append(kCodeFormats);
  // Only "done" and "blocked" are offered: a rework has no approval request and none of the
  // no-diff resolutions.
  t.append(R"(
{"status": "done", "summary": "<what you fixed, issue by issue>"}
{"status": "blocked", "summary": "<why the issues cannot be fixed>"}
)");
  return t;
}

// The one prompt without a JSON shape in its text, because the verdict comes through the
// structured-output tool. The field names listed below must therefore agree with that tool's
// schema.
std::string reviewText() {
  std::string t = "You are a code review agent reviewing the implementation of a card.\n";
  t.append(kHeader).append("\n\nSteps:\n").append(kReadContext);
  // Three dots in git diff compare HEAD with the point where the branch left main, so later work
  // on main does not show up as part of the change. Two dots in git log list the commits that are
  // on HEAD but not on main. The file:line references matter later: the mediator's plan layout
  // asks for them with each persistent issue.
  t.append(R"(
3. Read the branch's changes against main: git diff main...HEAD, and git log main..HEAD for the commits.
4. Evaluate the change for correctness, security, test coverage, style and architecture, against the card and the project context.
5. For every blocking issue give the file and line (path/to/file:42) and what must change.

Deliver your verdict through your structured-output tool, with:
- decision: "approve" when the change is correct and complete, else "request_changes"
- summary: a one-line verdict
- findings: your detailed review notes; with "request_changes", every blocking issue with its file:line reference
- fix_cards: null
)");
  return t;
}

// Works from the finished change rather than from the card alone, so it expects the card's commits
// to be on the checked-out branch.
std::string documentText() {
  std::string t = "You are a documentation agent updating a project's documentation for a card.\n";
  t.append(kHeader).append("\n\nSteps:\n").append(kReadContext);
  t.append(R"(
3. Read the change the card made (git diff main...HEAD) and the project's existing documentation.
4. Update what the change affects: the CHANGELOG, the README, API documentation or other docs, in the project's style.
5. )");
  t.append(kNoGit).append("\n\n").append(kCodeFormats);
  // "skipped" is a regular outcome here: a change that needs no documentation is neither a failure
  // nor blocked.
  t.append(R"(
{"status": "done", "summary": "<which documents you updated and how>"}
{"status": "skipped", "summary": "<why the change needs no documentation>"}
)");
  return t;
}

// Adds the card's notes to the usual reading, since questions may be written there, and leaves out
// the git rule and the coding steps.
std::string researchText() {
  std::string t = "You are a research agent answering the questions of a card.\n";
  t.append(kHeader).append("\n\nSteps:\n").append(kReadContext);
  t.append(R"(
3. Read the card's notes: call the MCP tool list_notes with workspace_slug "{{.Workspace}}", board_id "{{.BoardID}}" and card_id "{{.CardID}}".
4. Investigate each question: search and fetch the web, and read the project's files.
5. Write the report in markdown: an executive summary, a section per question, inline citations (links) for every outside claim, and the gaps you could not close.

)");
  t.append(kExactJSON);
  // The whole markdown report travels inside the JSON string "findings"; "summary" holds just the
  // short answer.
  t.append(R"(
{"status": "done", "summary": "<the answer in one or two sentences>", "findings": "<the markdown report>"}
{"status": "blocked", "summary": "<why the research cannot be done>"}
)");
  return t;
}

// The result of this stage is the set of cards the agent creates through create_card, not a diff.
// They are created in dependency order, so a card comes after the ones it needs.
std::string planText() {
  std::string t = "You are a planning agent breaking a card down into work.\n";
  t.append(kHeader).append("\n\nSteps:\n").append(kReadContext);
  t.append(R"(
3. Read the card's notes: call the MCP tool list_notes with workspace_slug "{{.Workspace}}", board_id "{{.BoardID}}" and card_id "{{.CardID}}".
4. Decompose the card into small cards, each one change a coding agent can finish and a reviewer can check. Create each with the MCP tool create_card (refine with update_card), ordered by dependency: a card comes after the cards it needs.
5. When open questions must be answered before the work can be planned, create no cards and answer with decision "needs_research".

The pipeline routes the card by your decision: "planned" or "needs_research".

)");
  t.append(kExactJSON);
  // Both "done" shapes differ by "decision", which picks the route, so its two values must stay
  // the words the pipeline knows. With "needs_research" there are no findings, because no cards
  // were created.
  t.append(R"(
{"status": "done", "decision": "planned", "summary": "<the plan in one sentence>", "findings": "<the cards you created, in dependency order, one per line>"}
{"status": "done", "decision": "needs_research", "summary": "<the questions that must be researched first>"}
{"status": "blocked", "summary": "<why the card cannot be planned>"}
)");
  return t;
}

// Names .Stage and .Role besides the usual fields, which is why it is rendered through
// mustRenderExt with data that holds them.
std::string minimalText() {
  std::string t =
      "You are an autonomous agent executing the \"{{.Stage}}\" stage for role \"{{.Role}}\".\n";
  t.append(kHeader);
  // A shorter directives block than kDirectives, without the compliance checklist. It likewise
  // disappears, line breaks included, when there are no directives.
  t.append(R"(
{{- if .ProjectDirectives}}

PROJECT DIRECTIVES:
{{.ProjectDirectives}}
{{- end}}

Steps:
)");
  t.append(kReadContext);
  t.append(
      "\n3. Do the work the \"{{.Stage}}\" stage stands for on this card.\n4. While you work, ");
  t.append(kLogProgress).append("\n\n").append(kExactJSON);
  t.append(R"(
{"status": "done", "summary": "<what you did>"}
{"status": "blocked", "summary": "<why the stage cannot be done>"}
)");
  return t;
}

// After build() exactly one of tmpl and parseError is set; mustRenderExt relies on that.
struct Entry {
  std::string_view stage;
  std::string text;
  std::optional<templating::Template> tmpl{};
  std::optional<base::Error> parseError{};
};

// Index by the enum's value.
std::array<Entry, std::size(kAllBuiltinPrompts)> build() {
  // The rows must stand in the order of BuiltinPrompt, since entry() indexes by the enum's value;
  // swapping two would serve the wrong prompt without any error. The size comes from
  // kAllBuiltinPrompts: a row too many does not compile, but a missing one does and leaves an
  // empty entry at the end.
  std::array<Entry, std::size(kAllBuiltinPrompts)> table{{
      {"implement", implementText()},
      {"implement_after_approval", implementAfterApprovalText()},
      {"mediate_rework", mediateReworkText()},
      {"rework_implement", reworkImplementText()},
      {"review", reviewText()},
      {"document", documentText()},
      {"research", researchText()},
      {"plan", planText()},
      {"minimal", minimalText()},
  }};
  for (Entry& e : table) {
    auto parsed = templating::Template::Parse("prompt", e.text);
    if (parsed) {
      e.tmpl.emplace(std::move(*parsed));
    } else {
      // A parse failure is stored, not raised, so one broken template leaves the other prompts
      // usable and is reported when that prompt is rendered.
      e.parseError = parsed.error();
    }
  }
  return table;
}

const Entry& entry(BuiltinPrompt which) {
  // Built on the first call and kept until the program ends; C++ makes this initialisation happen
  // once even with several threads. The references and views handed out below therefore stay
  // valid. at() throws for a value outside the enum.
  static const auto table = build();
  return table.at(static_cast<size_t>(which));
}

}  // namespace

std::string_view builtinPromptStage(BuiltinPrompt which) { return entry(which).stage; }

const std::string& builtinPromptText(BuiltinPrompt which) { return entry(which).text; }

base::Result<std::string> mustRenderExt(BuiltinPrompt which, const templating::Value& data) {
  const Entry& e = entry(which);
  // Without a template there is a parse error, so it can be dereferenced here. Parse and render
  // failures get the same prefix; only the wrapped cause tells them apart.
  if (!e.tmpl) return base::fail(base::wrap("prompt template bug", *e.parseError));
  auto out = e.tmpl->Execute(data);
  if (!out) return base::fail(base::wrap("prompt template bug", out.error()));
  return out;
}

base::Result<std::string> mustRender(BuiltinPrompt which, const PromptContext& pc) {
  return mustRenderExt(which, promptData(pc));
}

}  // namespace harbinet::workloop
