// Finding and decoding the JSON envelope in an agent's answer.
#include "workloop/prompts/envelope.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace harbinet::base::json {

// Lets a text field accept whatever JSON value the agent wrote, so that one wrongly typed field
// does not lose the whole envelope. Null gives the empty string, 42 gives "42", and ["a", 2] gives
// "a" and "2" on two lines.
bool Codec<workloop::flexString>::decode(Reader& r, workloop::flexString& v) {
  switch (r.peek()) {
    case Kind::kInvalid:
      return false;
    case Kind::kNull:
      v.clear();
      return r.readNull();
    case Kind::kString:
      return r.readString(v);
    case Kind::kArray: {
      // Collected apart from v, so an array that breaks off halfway leaves the old value in place.
      std::string joined;
      const bool ok = r.readArray([&](size_t i) {
        if (i > 0) joined += '\n';
        if (r.peek() == Kind::kString) {
          std::string s;
          if (!r.readString(s)) return false;
          joined += s;
          return true;
        }
        std::string_view span;
        // An element that is not a string is kept as its JSON source text: {"x":1} stays {"x":1}.
        if (!r.readSpan(span)) return false;
        joined += base::trim_space(span);
        return true;
      });
      if (ok) v.assign(std::move(joined));
      return ok;
    }
    default: {
      std::string_view span;
      if (!r.readSpan(span)) return false;
      v.assign(base::trim_space(span));
      return true;
    }
  }
}

}  // namespace harbinet::base::json

namespace harbinet::workloop {
namespace {

// How many bytes the candidate search may scan and validate in all. Each opening bracket
// starts its own scan, so text with many unbalanced brackets would otherwise cost time
// quadratic in its length; past the budget the search gives up and the whole text is the
// candidate, as when nothing qualifies.
constexpr size_t kScanBudget = size_t{64} << 20;

// Compared with lower-cased text, so entries must be lower case. They match at the start of a
// word, so "escalate" also finds "escalated".
constexpr std::array<std::string_view, 6> kEscalationMarkers = {
    "escalate",        "escalation",    "cannot proceed",
    "can not proceed", "can't proceed", "human intervention"};

bool validJSON(std::string_view s) {
  base::json::Reader r(s);
  return r.skipValue() && r.finish();
}

// The balanced span at text[start], scanning at most `budget` bytes (which it spends).
std::string_view scanSpan(std::string_view text, size_t start, size_t& budget) {
  if (start >= text.size()) return {};
  const char open = text[start];
  char close = 0;
  if (open == '{') {
    close = '}';
  } else if (open == '[') {
    close = ']';
  } else {
    return {};
  }
  // Counts only the bracket kind it started with. A span such as {"a":[1} therefore counts as
  // balanced and is left for validJSON to reject.
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    if (budget == 0) return {};
    --budget;
    const char c = text[i];
    // Brackets inside strings do not count, so {"a":"}"} is taken whole; the escape flag keeps \"
    // from ending the string early.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return {};
}

// The text without surrounding white space and without a markdown fence around it.
std::string_view unfence(std::string_view text) {
  std::string_view s = base::trim_space(text);
  if (s.starts_with("```")) {
    // Drops the whole first line, so a language tag goes with the fence: "```json", "{}" and "```"
    // on three lines become "{}".
    if (const size_t nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
    // Position 0 is the opening fence itself, still there when the text has no line break; cutting
    // at it would leave nothing.
    if (const size_t last = s.rfind("```"); last != std::string_view::npos && last > 0) {
      s = s.substr(0, last);
    }
    s = base::trim_space(s);
  }
  return s;
}

// Decodes json into a copy of target and keeps it only when the whole of it decoded.
template <class T>
bool decodeWhole(std::string_view json, T& target) {
  // Decoding may fill some fields before it fails; working on a copy keeps those from reaching the
  // target.
  T candidate = target;
  if (!base::json::decode_into(json, candidate)) return false;
  target = std::move(candidate);
  return true;
}

template <class T>
bool decodeEnvelope(const AgentAnswer* answer, T& target) {
  if (!answer) return false;
  // Structured output has precedence. If it is empty or does not decode, the envelope is looked
  // for in the plain answer.
  if (!answer->structuredOutput.empty() && decodeWhole(answer->structuredOutput, target)) {
    return true;
  }
  return decodeWhole(extractJSON(answer->output), target);
}

}  // namespace

std::string_view balancedSpan(std::string_view text, size_t start) {
  // A single scan reads each byte at most once, so this budget cannot run out before the text
  // does.
  size_t budget = text.size();
  return scanSpan(text, start, budget);
}

std::string_view extractJSON(std::string_view text) {
  const std::string_view s = unfence(text);
  size_t budget = kScanBudget;
  for (size_t i = 0; i < s.size() && budget > 0; ++i) {
    if (s[i] != '{' && s[i] != '[') continue;
    const std::string_view span = scanSpan(s, i, budget);
    if (span.empty()) continue;
    // Validation reads the span again, so its size is charged too; if the rest of the budget
    // cannot cover it, the search ends and the whole text is returned.
    if (span.size() > budget) break;
    budget -= span.size();
    // The first span that is valid JSON wins. In "[see below] {"a":1}" the first bracket balances
    // but does not parse, so the search moves on and returns the object. The result is a view into
    // the given text and lives no longer than it.
    if (validJSON(span)) return span;
  }
  return s;
}

bool decodeLLMEnvelope(const AgentAnswer* answer, implementResult& target) {
  return decodeEnvelope(answer, target);
}
bool decodeLLMEnvelope(const AgentAnswer* answer, reviewResult& target) {
  return decodeEnvelope(answer, target);
}
bool decodeLLMEnvelope(const AgentAnswer* answer, docResult& target) {
  return decodeEnvelope(answer, target);
}
bool decodeLLMEnvelope(const AgentAnswer* answer, mediationResult& target) {
  return decodeEnvelope(answer, target);
}
bool decodeLLMEnvelope(const AgentAnswer* answer, genericLLMOutput& target) {
  return decodeEnvelope(answer, target);
}

reviewResult decodeDecisionEnvelope(const AgentAnswer* answer, const telemetry::Logger& logger) {
  const std::string_view output = answer ? answer->output : std::string_view();
  reviewResult r;
  // An unreadable verdict must not pass as an approval, so a failed decode or an empty decision
  // becomes "request_changes", with the start of the raw answer as findings for the next reader.
  if (!decodeLLMEnvelope(answer, r) || r.Decision.empty()) {
    logger.warn("decision stage carried no decision, treating as request_changes",
                {{"output_prefix", truncateWithEllipsis(output, 200)}});
    r.Decision = "request_changes";
    r.Summary = "Review output could not be parsed as a decision";
    r.Findings = truncateWithEllipsis(output, 2000);
  }
  // Closing a card as superseded needs the id of the card that delivered the work; an id of white
  // space counts as none.
  if (r.Decision == "supersede" && base::trim_space(r.SupersededByCardID).empty()) {
    logger.warn(
        "supersede decision carried no delivering card id \xE2\x80\x94 coercing to no_action "
        "(refusing to close a card without verifiable evidence)",
        {{"output_prefix", truncateWithEllipsis(output, 200)}});
    r.Decision = "no_action";
    r.Summary =
        "supersede rejected: no delivering card cited; returned to active for "
        "re-implementation";
    // The right side is evaluated before the assignment, so it still quotes the agent's own
    // findings.
    r.Findings =
        "The reconcile stage chose supersede but cited no delivering card id. A card is never "
        "closed as already-delivered without verifiable evidence, so it is returned to the "
        "implementer instead. Original summary: " +
        truncateWithEllipsis(r.Findings, 1000);
  }
  r.Output = std::string(output);
  return r;
}

genericLLMOutput parseLLMResultGeneric(const AgentAnswer* answer) {
  genericLLMOutput g;
  // A failed decode leaves g untouched, so the fallback carries nothing but the shortened answer
  // as its summary.
  if (decodeLLMEnvelope(answer, g)) return g;
  g.Summary = truncateWithEllipsis(answer ? answer->output : std::string_view(), 2000);
  return g;
}

mediationResult mediationFromProse(std::string_view text) {
  mediationResult m;
  m.ActionPlan = truncateWithEllipsis(text, 3000);
  // Searches the full text, not the shortened plan, so a request to escalate after byte 3000 still
  // counts.
  const std::string lowered = base::to_lower(text);
  for (std::string_view marker : kEscalationMarkers) {
    if (containsAtWordStart(lowered, marker)) {
      m.Escalate = true;
      break;
    }
  }
  return m;
}

bool containsAtWordStart(std::string_view lowered, std::string_view marker) {
  // find() reports an empty marker at position 0, which would count as a match in any text.
  if (marker.empty()) return false;
  for (size_t from = 0;;) {
    const size_t at = lowered.find(marker, from);
    if (at == std::string_view::npos) return false;
    if (at == 0) return true;
    const char before = lowered[at - 1];
    // A hyphen counts as part of the word, so "de-escalate" does not match "escalate" while
    // "please escalate" does. After a rejected hit the search goes on one byte later, as a proper
    // match may still follow.
    const bool wordChar = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                          (before >= '0' && before <= '9') || before == '_' || before == '-';
    if (!wordChar) return true;
    from = at + 1;
  }
}

std::string truncateWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The dots come on top of the limit: with n = 200, a text of 201 bytes can come back as 203.
  std::string out(base::truncate_bytes(s, n));
  out += "...";
  return out;
}

}  // namespace harbinet::workloop
