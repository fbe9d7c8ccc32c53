// Decoding a card-like record (20 fields, a list of 10 nested records, a map) from about
// 4 KB of JSON, next to nlohmann's parse of the same text into a generic value, so that the
// cost of the record layer is visible. Encoding the record back is measured too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace json = harbinet::base::json;
using json::field;

namespace {

struct Participant {
  std::string user_id;
  std::string agent_id;
  std::string role;
  std::string joined_at;
  int64_t turns = 0;
  bool active = false;
  static constexpr auto json_fields() {
    return json::fields(
        field(&Participant::user_id, "user_id"), field(&Participant::agent_id, "agent_id"),
        field(&Participant::role, "role"), field(&Participant::joined_at, "joined_at"),
        field(&Participant::turns, "turns"), field(&Participant::active, "active"));
  }
};

struct Card {
  std::string id;
  std::string column_id;
  std::string column_type;
  std::string board_id;
  std::string title;
  std::string description;
  std::string card_type;
  std::string priority;
  double position = 0;
  std::optional<std::string> due_date;
  std::string status;
  std::vector<std::string> labels;
  std::vector<Participant> participants;
  std::string created_at;
  std::string updated_at;
  std::optional<double> budget_usd_override;
  std::string git_repo_slug;
  std::map<std::string, std::string> context;
  int64_t rework_count = 0;
  bool blocked = false;
  static constexpr auto json_fields() {
    using json::omitempty;
    return json::fields(
        field(&Card::id, "id"), field(&Card::column_id, "column_id"),
        field(&Card::column_type, "column_type"), field(&Card::board_id, "board_id"),
        field(&Card::title, "title"), field(&Card::description, "description"),
        field(&Card::card_type, "card_type"), field(&Card::priority, "priority"),
        field(&Card::position, "position"), field(&Card::due_date, "due_date"),
        field(&Card::status, "status"), field(&Card::labels, "labels"),
        field(&Card::participants, "participants"), field(&Card::created_at, "created_at"),
        field(&Card::updated_at, "updated_at"),
        field(&Card::budget_usd_override, "budget_usd_override", omitempty),
        field(&Card::git_repo_slug, "git_repo_slug", omitempty), field(&Card::context, "context"),
        field(&Card::rework_count, "rework_count"), field(&Card::blocked, "blocked"));
  }
};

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
      {"rework_count", 1},
      {"blocked", false},
      {"archived_at", nullptr},
      {"metrics", {{"views", 31}, {"comments", 4}}},
  };
  for (int i = 0; i < 10; ++i) {
    card["participants"].push_back({
        {"user_id", "usr-" + std::to_string(1000 + i)},
        {"agent_id", "agt-" + std::to_string(2000 + i)},
        {"role", i == 0 ? "hero" : "helper"},
        {"joined_at", "2026-03-01T10:0" + std::to_string(i) + ":00Z"},
        {"turns", i * 3},
        {"active", i % 2 == 0},
        {"avatar_url", "https://example.invalid/a/" + std::to_string(i) + ".png"},
    });
  }
  for (int i = 0; i < 8; ++i) {
    card["context"]["key_" + std::to_string(i)] = "value number " + std::to_string(i);
  }
  return card.dump(2);
}

const std::string& text() {
  static const std::string t = cardText();
  return t;
}

void BM_DecodeRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto card = json::decode<Card>(text());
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
  const Card card = json::decode<Card>(text()).value();
  for (auto _ : state) {
    std::string out = json::encode(card);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeRecord);

}  // namespace

BENCHMARK_MAIN();
