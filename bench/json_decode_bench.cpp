// Decoding a next-assignment answer (a card of 17 fields with 10 participants, its board,
// column, repository, reservation, a context map and the agent settings) from about 4 KB of
// JSON, next to nlohmann's parse of the same text into a generic value, so that the cost of
// the record layer is visible. Encoding the record back is measured too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "keldra/assignment.h"

namespace json = harbinet::base::json;
using harbinet::keldra::NextAssignmentResponse;

namespace {

// The body as a platform would send it: pretty-printed, with a few members the record
// does not know.
std::string cardText() {
  nlohmann::ordered_json card = {
      {"id", "c0a8e2f4-5b1d-4c3e-9f7a-2d6b8e1f3a5c"},
      {"column_id", "col-7f3e9a1b"},
      {"column_type", "active"},
      {"board_id", "brd-2c4e6a8b"},
      {"title", "Retry pushes that fail with a stale remote ref <and log them>"},
      {"description",
       std::string("When the remote moved while the agent worked, the push is refused. "
                   "Fetch, rebase onto the new head and push again, at most twice; "
                   "report \"conflict\" when the rebase stops. \u00e9\u00e8 ") +
           std::string(500, 'x')},
      {"card_type", "task"},
      {"priority", "high"},
      {"position", 1024.5},
      {"due_date", nullptr},
      {"status", "in_progress"},
      {"labels", {"needs-review", "backend", "git", "retry", "agent:claimed"}},
      {"created_at", "2026-03-01T09:15:42.123456Z"},
      {"updated_at", "2026-03-02T17:03:11.654321Z"},
      {"budget_usd_override", 2.75},
      {"git_repo_slug", "runner"},
      {"archived_at", nullptr},
      {"metrics", {{"views", 31}, {"comments", 4}}},
  };
  for (int i = 0; i < 10; ++i) {
    card["participants"].push_back({
        {"user_id", "usr-" + std::to_string(1000 + i)},
        {"agent_id", "agt-" + std::to_string(2000 + i)},
        {"role", i == 0 ? "hero" : "helper"},
        {"joined_at", "2026-03-01T10:0" + std::to_string(i) + ":00Z"},
        {"avatar_url", "https://example.invalid/a/" + std::to_string(i) + ".png"},
    });
  }
  nlohmann::ordered_json answer = {
      {"card", card},
      {"board", {{"id", "brd-2c4e6a8b"}, {"slug", "runner"}, {"name", "Runner"}}},
      {"column", {{"id", "col-7f3e9a1b"}, {"name", "Active"}, {"column_type", "active"}}},
      {"repo",
       {{"id", "repo-1"},
        {"slug", "runner"},
        {"name", "runner"},
        {"url", "https://git.example.invalid/acme/runner.git"},
        {"default_branch", "main"}}},
      {"role", "implement"},
      {"stage_action", "implement"},
      {"reservation", {{"id", "res-9"}, {"expires_at", "2026-03-02T18:00:00Z"}}},
      {"llm",
       {{"provider", "claude-cli"},
        {"model", "sonnet"},
        {"tier", "standard"},
        {"prompt_slug", "implement"},
        {"tool_policy", {{"deny", {"WebFetch", "WebSearch"}}}},
        {"output_schema", "{}"}}},
  };
  for (int i = 0; i < 8; ++i) {
    answer["context"]["key_" + std::to_string(i)] = "value number " + std::to_string(i);
  }
  return answer.dump(2);
}

const std::string& text() {
  static const std::string t = cardText();
  return t;
}

void BM_DecodeRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto card = json::decode<NextAssignmentResponse>(text());
    if (!card) state.SkipWithError(card.error().message().c_str());
    benchmark::DoNotOptimize(card);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
  state.counters["text_bytes"] = static_cast<double>(text().size());
}
BENCHMARK(BM_DecodeRecord);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse);

// The generic route through this layer: the same text into a json::Value.
void BM_DecodeValue(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::decode<json::Value>(text());
    if (!value) state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_DecodeValue);

void BM_EncodeRecord(benchmark::State& state) {
  const NextAssignmentResponse card = json::decode<NextAssignmentResponse>(text()).value();
  for (auto _ : state) {
    std::string out = json::encode(card);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeRecord);

}  // namespace

BENCHMARK_MAIN();
