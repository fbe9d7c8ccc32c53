// Feeds arbitrary agent output (and, after a NUL byte, an arbitrary structured answer) to
// every envelope decoder. A crash, a sanitizer report or a broken invariant (a candidate
// outside the text, an unbalanced span, a decision stage without a decision) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "telemetry/text_handler.h"
#include "workloop/prompts/envelope.h"

namespace {

using namespace harbinet;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Renders every record, so that log formatting of agent text is exercised, and drops it.
class NullSink final : public telemetry::Sink {
 public:
  base::Status write(std::string_view) override { return {}; }
};

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const telemetry::Logger logger(std::make_shared<telemetry::TextHandler>(
      std::make_shared<telemetry::LogWriter>(std::make_shared<NullSink>()),
      telemetry::Level::Debug));
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);
  const size_t nul = in.find('\0');
  const std::string_view output = in.substr(0, nul);
  const std::string_view structured =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const workloop::AgentAnswer answer{output, structured};

  check(inside(workloop::extractJSON(output), output));
  for (size_t i = 0; i < output.size() && i < 256; ++i) {
    const std::string_view span = workloop::balancedSpan(output, i);
    if (span.empty()) continue;
    check(span.data() == output.data() + i);
    check(span.back() == (output[i] == '{' ? '}' : ']'));
  }

  workloop::implementResult impl;
  workloop::docResult doc;
  workloop::mediationResult med;
  (void)workloop::decodeLLMEnvelope(&answer, impl);
  (void)workloop::decodeLLMEnvelope(&answer, doc);
  (void)workloop::decodeLLMEnvelope(&answer, med);

  const workloop::reviewResult review = workloop::decodeDecisionEnvelope(&answer, logger);
  check(!review.Decision.empty());
  check(review.Decision != "supersede" || !base::trim_space(review.SupersededByCardID).empty());
  check(review.Output == output);

  (void)workloop::parseLLMResultGeneric(&answer);

  const workloop::mediationResult prose = workloop::mediationFromProse(output);
  check(prose.ActionPlan.size() <= 3003);
  return 0;
}
