// The "mcp_call" kind: one platform tool of a fixed table, called with the step's arguments
// after their runtime references ("$card_id", "$llm_findings", ...) are resolved.
#include <fmt/format.h>

#include <functional>
#include <map>

#include "base/text.h"
#include "keldra/client.h"
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;
using Json = base::json::Value;

// The references in the order their list is shown.
const std::vector<std::string> kRuntimeRefs = {
    "$agent_id",     "$card_id",    "$last_decision", "$learning", "$llm_decision",
    "$llm_findings", "$llm_output", "$llm_summary",   "$pr_url",   "$self"};

// Returns a pointer into the walk's own result, or null when there is no agent result or it holds
// no review. Don't keep it beyond that result.
const reviewResult* lastReview(const WalkState& st) {
  const llmStageResult* r = llmResultFromWalk(st);
  return r && r->reviewResult ? &*r->reviewResult : nullptr;
}

// Turns one reference into text. Review references give an empty string when there is no review,
// while $card_id and $pr_url fail without a card. The tool name is only passed on to requireCard.
base::Result<std::string> resolveMCPRef(WalkState& st, std::string_view ref,
                                        std::string_view tool) {
  Loop& loop = loopFromWalk(st);
  const reviewResult* review = lastReview(st);
  if (ref == "$agent_id") return loop.AgentID();
  // $pr_url on a card that has no pull request yet resolves to an empty string, not to an error.
  if (ref == "$card_id" || ref == "$pr_url") {
    auto card = requireCard(st, "mcp_call", tool);
    if (!card) return base::fail(card.error());
    return ref == "$card_id" ? (*card)->CardID : (*card)->PRURL;
  }
  if (ref == "$last_decision") return st.LastDecision;
  // Unlike $card_id, this reference tolerates a missing card and gives an empty string.
  if (ref == "$learning") {
    const DiscoverResult* card = cardFromWalk(st);
    if (card == nullptr) return std::string();
    // The two results are copied into optionals, so a missing one reaches learningFromSources as
    // an empty optional.
    std::optional<llmStageResult> result;
    if (const llmStageResult* r = llmResultFromWalk(st)) result = *r;
    std::optional<sensorResults> sensed;
    if (const sensorResults* s = sensorResultFromWalk(st)) sensed = *s;
    return learningFromSources(card->CardID, card->Title, result, sensed);
  }
  if (ref == "$llm_decision") return review ? review->Decision : std::string();
  if (ref == "$llm_findings") return review ? std::string(review->Findings) : std::string();
  if (ref == "$llm_output") return st.LLMRawOutput;
  if (ref == "$llm_summary") return review ? review->Summary : std::string();
  if (ref == "$self") return loop.Client().user_id();
  return base::fail(fmt::format("unknown runtime ref {} (available: {})", base::quote(ref),
                                base::format_list(kRuntimeRefs)));
}

// Resolves references in a copy, leaving the step's own params untouched for the next walk. Only
// top-level strings are looked at, and the whole string must be the reference: "$card_id" is
// replaced, "card $card_id" stays as it is, and "$5" fails as an unknown reference.
base::Result<Json> resolveArgs(WalkState& st, const Json* given, std::string_view tool) {
  Json args = given ? *given : Json::object();
  for (auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    // text refers into value, so it must not be used after the assignment at the end of the loop
    // body.
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with('$')) continue;
    auto resolved = resolveMCPRef(st, text, tool);
    if (!resolved) return base::fail(resolved.error());
    value = *resolved;
  }
  return args;
}

// A missing key and a value of another type both give an empty string, so a number passed as
// user_id is reported by the tools as a missing argument.
std::string textArg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a tool hands back: a value to keep under the tool's name, or none.
using ToolResult = base::Result<std::optional<Json>>;
using Tool =
    std::function<ToolResult(const base::Context&, WalkState&, const Json&, const DiscoverResult&)>;

// Adapts a client call that returns only a status. The empty optional tells mcpCallStep to store
// nothing.
ToolResult noResult(base::Status st) {
  if (!st) return base::fail(st.error());
  return std::optional<Json>{};
}

// Returns a reference into the loop's config, valid only as long as that config is.
const std::string& ws(WalkState& st) { return loopFromWalk(st).Config().Keldra.WorkspaceSlug; }

// The table is built once, on first use, and shared by later calls. The lambdas capture nothing
// and work only on what they are passed, so they carry no state from one walk to another. To add a
// tool, add an entry; the error text for unknown tools is built from the same map.
const std::map<std::string, Tool, std::less<>>& mcpToolDispatch() {
  static const std::map<std::string, Tool, std::less<>> tools = {
      {"add_card_participant",
       [](const base::Context& ctx, WalkState& st, const Json& a,
          const DiscoverResult& c) -> ToolResult {
         const std::string user = textArg(a, "user_id"), role = textArg(a, "role");
         // The check runs after references are resolved, so one that resolved to an empty string
         // counts as missing too. agent_id and pipeline_role are optional and go out empty when
         // absent.
         if (user.empty() || role.empty()) {
           return base::fail(std::string("missing required args user_id, role"));
         }
         return noResult(loopFromWalk(st).Client().AddCardParticipant(
             ctx, ws(st), c.BoardID, c.CardID, user, role, textArg(a, "agent_id"),
             textArg(a, "pipeline_role")));
       }},
      {"remove_card_participant",
       [](const base::Context& ctx, WalkState& st, const Json& a,
          const DiscoverResult& c) -> ToolResult {
         const std::string user = textArg(a, "user_id");
         if (user.empty()) return base::fail(std::string("missing required arg user_id"));
         return noResult(loopFromWalk(st).Client().RemoveCardParticipant(ctx, ws(st), c.BoardID,
                                                                         c.CardID, user));
       }},
      {"remove_card_participants_by_role",
       [](const base::Context& ctx, WalkState& st, const Json& a,
          const DiscoverResult& c) -> ToolResult {
         const std::string role = textArg(a, "pipeline_role");
         if (role.empty()) return base::fail(std::string("missing required arg pipeline_role"));
         return noResult(loopFromWalk(st).Client().RemoveCardParticipantsByRole(
             ctx, ws(st), c.BoardID, c.CardID, role));
       }},
      {"update_card",
       [](const base::Context& ctx, WalkState& st, const Json& a,
          const DiscoverResult& c) -> ToolResult {
         // The object is forwarded as given: resolveArgs does not descend into it, so a "$pr_url"
         // inside fields is sent as literal text.
         auto fields = a.find("fields");
         if (fields == a.end() || !fields->is_object()) {
           return base::fail(std::string("missing required arg fields (object)"));
         }
         return noResult(
             loopFromWalk(st).Client().UpdateCard(ctx, ws(st), c.BoardID, c.CardID, *fields));
       }},
      {"get_card_verdict",
       [](const base::Context& ctx, WalkState& st, const Json&,
          const DiscoverResult& c) -> ToolResult {
         auto verdict = loopFromWalk(st).Client().GetCardVerdict(ctx, ws(st), c.BoardID, c.CardID);
         if (!verdict) return base::fail(verdict.error());
         // A card without a verdict is no error; the step succeeds and stores nothing.
         if (!*verdict) return std::optional<Json>{};
         // The typed verdict goes through its encoded text to become a generic JSON value that can
         // be kept in the walk's variables. The parse is told not to throw.
         return std::optional<Json>(
             Json::parse(base::json::encode(**verdict), nullptr, /*allow_exceptions=*/false));
       }},
      {"create_note",
       [](const base::Context& ctx, WalkState& st, const Json& a,
          const DiscoverResult& c) -> ToolResult {
         // Trimmed first, so a kind made only of spaces is refused as missing.
         const std::string kind(base::trim_space(textArg(a, "kind")));
         if (kind.empty()) return base::fail(std::string("create_note: missing required arg kind"));
         const std::string body = textArg(a, "body");
         if (body.empty()) {
           return base::fail(
               std::string("create_note: missing required arg body (after $-ref resolution)"));
         }
         std::string title = textArg(a, "title");
         // For card C-7 the default title is "Note: C-7".
         if (title.empty()) title = "Note: " + c.CardID;
         auto pinned = a.find("pinned");
         // pinned takes effect only as a JSON boolean true; the string "true" leaves the note
         // unpinned.
         return noResult(loopFromWalk(st).Client().CreateNote(
             ctx, ws(st), c.BoardID,
             {.card_id = c.CardID,
              .kind = kind,
              .title = title,
              .content = body,
              .failure_class = textArg(a, "failure_class"),
              .pinned = pinned != a.end() && pinned->is_boolean() && pinned->get<bool>()}));
       }},
  };
  return tools;
}

std::vector<std::string> toolNames() {
  std::vector<std::string> names;
  for (const auto& [name, tool] : mcpToolDispatch()) names.push_back(name);
  return names;
}

// Resolves the arguments, looks up the tool, requires a card and then calls the tool. Since
// arguments come first, a step with both a bad reference and an unknown tool reports the
// reference.
base::Result<StepOutcome> mcpCallStep(const base::Context& ctx, WalkState& st, const Step& step) {
  const std::string tool = textParamOr(step, "tool", "");
  if (tool.empty()) return base::fail(configError("mcp_call requires param 'tool'"));
  auto args = resolveArgs(st, objectParam(step, "args"), tool);
  if (!args) return base::fail(base::wrap(fmt::format("mcp_call({})", tool), args.error()));
  const auto& tools = mcpToolDispatch();
  auto it = tools.find(tool);
  if (it == tools.end()) {
    return base::fail(configError(fmt::format("mcp_call: unknown tool {} (supported: {})",
                                              base::quote(tool), base::format_list(toolNames()))));
  }
  // Each tool takes the card by reference, so the card is required here once and not in every
  // entry.
  auto card = requireCard(st, "mcp_call", tool);
  if (!card) return base::fail(base::wrap(fmt::format("mcp_call({})", tool), card.error()));
  auto result = it->second(ctx, st, *args, **card);
  if (!result) return base::fail(base::wrap(fmt::format("mcp_call({})", tool), result.error()));
  // The value is kept under the tool's name, so a second call of the same tool in one walk
  // overwrites the first. When a call yields nothing, an earlier value stays in place.
  if (*result && !(*result)->is_null()) st.Variables[tool] = **result;
  return StepOutcome{};
}

}  // namespace

void registerMcpCallKind(lifecycle::Handlers& h) { h["mcp_call"] = mcpCallStep; }

}  // namespace harbinet::workloop
