// The per-conversation token totals of codex runs, one small JSON file per thread id.
#include "llm/codex_usage.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace harbinet::llm {

namespace {

using base::json::field;

// Remembers the token totals of each conversation and works out what a single run added to them.
// Record stores the totals as JSON in a file named after the thread id, Last reads them back, and
// applyCodexUsage subtracts them from the new totals. For one run, Last must come before Record:
// Record replaces the file, and the difference would then be zero.
struct Totals {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;

  static constexpr auto json_fields() {
    return base::json::fields(field(&Totals::input, "input"), field(&Totals::cached, "cached"),
                              field(&Totals::output, "output"),
                              field(&Totals::reasoning, "reasoning"));
  }
};

// A thread id names a file only when it cannot leave the directory.
bool usableID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Dots and slashes are not in the set, so "../a" is refused before a path is built from it.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::optional<CodexUsage> CodexUsageBook::Last(std::string_view threadID) const {
  if (!usableID(threadID)) return std::nullopt;
  auto text = base::read_file(base::join(dir_, std::string(threadID) + ".json"), 4096);
  if (!text) return std::nullopt;
  auto t = base::json::decode<Totals>(*text);
  // A file that does not decode looks the same as no record, and applyCodexUsage then charges the
  // run the full totals.
  if (!t) return std::nullopt;
  return CodexUsage{
      .input = t->input, .cached = t->cached, .output = t->output, .reasoning = t->reasoning};
}

base::Status CodexUsageBook::Record(std::string_view threadID, const CodexUsage& totals) const {
  if (!usableID(threadID)) return base::fail("record codex usage: unusable thread id");
  if (auto st = base::mkdir_all(dir_, 0700); !st) {
    return base::fail(base::wrap("record codex usage", st.error()));
  }
  const Totals t{.input = totals.input,
                 .cached = totals.cached,
                 .output = totals.output,
                 .reasoning = totals.reasoning};
  if (auto st = base::write_file_atomic(base::join(dir_, std::string(threadID) + ".json"),
                                        base::json::encode(t), {.mode = 0600, .force = true});
      !st) {
    return base::fail(base::wrap("record codex usage", st.error()));
  }
  return {};
}

void applyCodexUsage(const CodexUsage& now, const std::optional<CodexUsage>& before, Result& r) {
  const CodexUsage was = before.value_or(CodexUsage{});
  // Totals lower than the recorded ones give 0, not a negative count.
  auto added = [](int64_t a, int64_t b) { return std::max<int64_t>(a - b, 0); };
  const int64_t input = added(now.input, was.input);
  // Capped at input so that the subtraction below cannot go negative. From 1000 input and 800
  // cached to 1500 and 1200, input is 500 and cached 400, which leaves 100 uncached tokens.
  const int64_t cached = std::min(added(now.cached, was.cached), input);
  r.InputTokens = input - cached;
  r.CacheReadTokens = cached;
  r.OutputTokens = added(now.output, was.output);
}

}  // namespace harbinet::llm
