// Agent result envelopes: the JSON object a coding agent is asked to end its answer with,
// and the tolerant rules that find it in free text (markdown fences, prose around it,
// several JSON values) and read its loosely typed members.
//
//   workloop::AgentAnswer answer{result.Output, result.StructuredOutput};
//   workloop::implementResult impl;
//   if (!workloop::decodeLLMEnvelope(&answer, impl)) { /* prose: treat as done */ }
//   workloop::reviewResult verdict = workloop::decodeDecisionEnvelope(&answer, cardLogger);
//
// Decoding is all or nothing: a target is changed only when the whole envelope decodes.
// Member names match without regard to case; unknown members are ignored. Nothing here
// throws, whatever bytes the agent wrote (invalid UTF-8 in strings reads as U+FFFD).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "telemetry/logger.h"

namespace harbinet::workloop {

// A text member that takes any JSON value: a string as it is; an array as its elements
// joined by newlines (strings by value, anything else as its JSON text); null as empty
// text; any other value as its JSON text. Agents send findings as lists as often as text.
class flexString : public std::string {
 public:
  using std::string::string;
  flexString() = default;
  flexString(std::string s) : std::string(std::move(s)) {}
};

}  // namespace harbinet::workloop

namespace harbinet::base::json {
template <>
struct Codec<workloop::flexString> {
  static constexpr std::string_view kName = "flexible text";
  static bool decode(Reader& r, workloop::flexString& v);
  static void encode(std::string& out, const workloop::flexString& v) { write_string(out, v); }
  static bool empty(const workloop::flexString& v) { return v.empty(); }
};
}  // namespace harbinet::base::json

namespace harbinet::workloop {

struct FixCardSpec {
  std::string title{};
  std::string description{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&FixCardSpec::title, "title"),
                              field(&FixCardSpec::description, "description"));
  }
};

// Implementation, after-approval and rework stages.
struct implementResult {
  std::string Status{};  // "done", "needs_approval" or "blocked"
  std::string Summary{};
  std::string ApprovalID{};  // with "needs_approval"
  std::string Resolution{};  // with "done": "", "duplicate", "needs_runtime_proof", ...
  std::string Output{};      // the agent's whole text; filled by the runner

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&implementResult::Status, "status"),
                              field(&implementResult::Summary, "summary"),
                              field(&implementResult::ApprovalID, "approval_id"),
                              field(&implementResult::Resolution, "resolution"));
  }
};

// Decision stages (review, reconcile, audit).
struct reviewResult {
  std::string Decision{};  // "approve", "request_changes", "supersede", "no_action", ...
  std::string Summary{};
  flexString Findings{};
  std::vector<FixCardSpec> FixCards{};
  std::string SupersededByCardID{};  // with "supersede"
  std::string Output{};              // filled by the runner

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&reviewResult::Decision, "decision"),
                              field(&reviewResult::Summary, "summary"),
                              field(&reviewResult::Findings, "findings"),
                              field(&reviewResult::FixCards, "fix_cards", base::json::omitempty),
                              field(&reviewResult::SupersededByCardID, "superseded_by_card_id"));
  }
};

// Documentation stage.
struct docResult {
  std::string Status{};  // "done" or "skipped"
  std::string Summary{};
  std::string Output{};  // filled by the runner

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&docResult::Status, "status"),
                              field(&docResult::Summary, "summary"));
  }
};

// Mediation stage.
struct mediationResult {
  std::string ActionPlan{};
  bool Escalate = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&mediationResult::ActionPlan, "action_plan"),
                              field(&mediationResult::Escalate, "escalate"));
  }
};

// Custom stages.
struct genericLLMOutput {
  std::string Status{};
  std::string Decision{};
  std::string Summary{};
  flexString Findings{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&genericLLMOutput::Status, "status"),
                              field(&genericLLMOutput::Decision, "decision"),
                              field(&genericLLMOutput::Summary, "summary"),
                              field(&genericLLMOutput::Findings, "findings"));
  }
};

// The outcome of one LLM stage, handed to post-processing; never written as JSON.
struct llmStageResult {
  std::optional<workloop::implementResult> implResult{};
  std::optional<workloop::reviewResult> reviewResult{};
  std::optional<workloop::docResult> docResult{};
  std::string decision{};
  std::string rawOutput{};
};

// What an agent run gave back, as far as envelopes are concerned. Both views must outlive
// the calls below.
struct AgentAnswer {
  std::string_view output;            // the agent's final text
  std::string_view structuredOutput;  // the schema-shaped JSON answer; empty when none
};

// The best JSON candidate in an agent's text: inside a leading markdown fence if there is
// one, the first balanced {...} or [...] span that is valid JSON, else the whole
// (trimmed, unfenced) text. The view points into text.
std::string_view extractJSON(std::string_view text);

// The balanced span of brackets opening at text[start] ('{' or '['), brackets inside JSON
// strings not counted; empty when the text ends first or text[start] opens nothing.
std::string_view balancedSpan(std::string_view text, size_t start);

// True when the target was filled from an envelope: the structured answer when there is
// one and it decodes, else the JSON candidate of the text. A null answer gives false.
[[nodiscard]] bool decodeLLMEnvelope(const AgentAnswer* answer, implementResult& target);
[[nodiscard]] bool decodeLLMEnvelope(const AgentAnswer* answer, reviewResult& target);
[[nodiscard]] bool decodeLLMEnvelope(const AgentAnswer* answer, docResult& target);
[[nodiscard]] bool decodeLLMEnvelope(const AgentAnswer* answer, mediationResult& target);
[[nodiscard]] bool decodeLLMEnvelope(const AgentAnswer* answer, genericLLMOutput& target);

// A decision that is always there: without a usable decision, "request_changes" with the
// output as findings; a "supersede" that names no delivering card becomes "no_action".
// Output is set to the agent's text. Warnings go to `logger`.
reviewResult decodeDecisionEnvelope(const AgentAnswer* answer,
                                    const telemetry::Logger& logger = log::logger());

// The envelope of a custom stage; without one, only the summary is set (the output cut
// to 2000 bytes).
genericLLMOutput parseLLMResultGeneric(const AgentAnswer* answer);

// A mediation answer that came as prose: the prose (cut to 3000 bytes) is the plan, and
// an escalation phrase at a word start asks for escalation.
mediationResult mediationFromProse(std::string_view text);

// Whether marker occurs in lowered text at position 0 or after a character that is not a
// letter, digit, '_' or '-'.
bool containsAtWordStart(std::string_view lowered, std::string_view marker);

// At most n bytes of s, cut at a character boundary, followed by "..." when s was longer.
std::string truncateWithEllipsis(std::string_view s, size_t n);

}  // namespace harbinet::workloop
