// Pricing, the tick's account and the agent door that puts them together.
#include "workloop/agent/agent_run.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/log_capture.h"
#include "workloop/agent/pricing.h"
#include "workloop/scripted_provider.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using telemetry::Level;
using testing::runWith;
using testing::ScriptedProvider;

const std::string kUnpriced = "no price known for model — pricing its tokens at sonnet rates";

// Leaves CostUSD unset, which the account takes as a run that reported no cost and so has to be
// priced.
llm::Result tokens(int64_t in, int64_t out, int64_t cacheCreate = 0, int64_t cacheRead = 0) {
  llm::Result r;
  r.InputTokens = in;
  r.OutputTokens = out;
  r.CacheCreationTokens = cacheCreate;
  r.CacheReadTokens = cacheRead;
  return r;
}

TEST(Pricing, EachFamilyAndItsCacheTokens) {
  struct Case {
    std::string model;
    llm::Result run;
    double want;
  };
  // Rates are in dollars per million tokens, and the family word is found anywhere in the name, in
  // any case. For opus, one million cache-creation tokens cost 18.75 and two million cache reads
  // cost 3.0, so a read is 1.50 per million.
  const Case cases[] = {
      {"Claude-Opus-4", tokens(1'000'000, 100'000), 22.5},
      {"opus", tokens(0, 0, 1'000'000, 2'000'000), 18.75 + 3.0},
      {"claude-3-5-haiku-latest", tokens(200'000, 50'000, 100'000, 1'000'000), 0.54},
      {"SONNET-4.5", tokens(1000, 1000, 1000, 1000), (3.0 + 15.0 + 3.75 + 0.3) / 1000},
      {"sonnet", tokens(0, 0), 0.0},
      // No family word: sonnet rates, so that a budget sees the spending.
      {"gpt-5-codex", tokens(1'000'000, 1'000'000), 3.0 + 15.0},
      {"", tokens(1000, 0), 0.003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Summing four products in floating point leaves rounding errors, so the result is compared
    // with a tiny tolerance.
    EXPECT_NEAR(runCost(priceFor(c.model), c.run), c.want, 1e-12);
  }
  // priceFor gives rates for every name, so this is what tells a known family from the sonnet
  // fallback.
  EXPECT_TRUE(hasFamilyPrice("Claude-Haiku"));
  EXPECT_FALSE(hasFamilyPrice("gpt-5-codex"));
}

TEST(TickAccount, PricesOnlyRunsThatReportedNoCost) {
  struct Case {
    std::string name;
    std::string model;
    llm::Result run;
    double wantCost;  // written back into the result and added to the tick
    bool logged;      // "llm cost"
  };
  llm::Result reported = tokens(1'000'000, 0);
  reported.CostUSD = 0.05;
  // In the last case input and output are both zero. runCost would put a price on the cache
  // tokens, but the account then charges nothing and logs nothing.
  const Case cases[] = {
      {"a reported cost stands, whatever the table says", "opus", reported, 0.05, true},
      {"no reported cost: the family's price", "opus", tokens(1'000'000, 100'000), 22.5, true},
      {"cache tokens alone are not priced", "opus", tokens(0, 0, 1000, 1000), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::harbinet::testing::LogCapture logs;
    TickAccount account;
    // charge() writes the computed cost into the run it is given, so it works on a copy of the
    // const case.
    llm::Result run = c.run;
    account.charge("claude-cli", c.model, &run);
    EXPECT_DOUBLE_EQ(run.CostUSD, c.wantCost);
    EXPECT_DOUBLE_EQ(account.tickCost(), c.wantCost);
    EXPECT_EQ(logs.has(Level::Info, "llm cost"), c.logged);
  }
}

TEST(TickAccount, AddsUpTheTickAndKeepsTheLastTurn) {
  ::harbinet::testing::LogCapture logs;
  TickAccount account;
  llm::Result first = tokens(1000, 200, 50, 4000);
  first.CostUSD = 0.25;
  first.NumTurns = 3;
  account.charge("claude-cli", "sonnet", &first);
  llm::Result second = tokens(300, 100);
  second.CostUSD = 0.5;
  account.charge("claude-cli", "sonnet", &second);
  // Input and output only: 1000 + 200 + 300 + 100. The 50 and 4000 cache tokens are logged but do
  // not count towards the tick.
  EXPECT_EQ(account.tickTokens(), 1600);
  EXPECT_DOUBLE_EQ(account.tickCost(), 0.75);
  // The last turn is replaced by each charge and not added up: 300 + 100 from the second run.
  EXPECT_EQ(account.lastTurnTokens(), 400);

  auto line = logs.find("llm cost");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs, (std::map<std::string, std::string>{{"cost_usd", "0.25"},
                                                             {"tokens_in", "1000"},
                                                             {"tokens_out", "200"},
                                                             {"cache_create", "50"},
                                                             {"cache_read", "4000"},
                                                             {"turns", "3"}}));

  // A run that gave no result leaves the totals and counts 0 for the last turn.
  account.charge("claude-cli", "sonnet", nullptr);
  EXPECT_EQ(account.tickTokens(), 1600);
  EXPECT_EQ(account.lastTurnTokens(), 0);

  account.reset();
  EXPECT_EQ(account.tickTokens(), 0);
  EXPECT_EQ(account.tickCost(), 0);
}

TEST(TickAccount, UnknownModelIsPricedAtSonnetRatesAndSaysSoOnce) {
  ::harbinet::testing::LogCapture logs;
  TickAccount account;
  // 3000 for input and 7500 for output, over a million: 0.0105 dollars a run.
  const double sonnetRun = (1000 * 3.0 + 500 * 15.0) / 1'000'000;
  for (int i = 0; i < 3; ++i) {
    llm::Result run = tokens(1000, 500);
    account.charge("codex-cli", "gpt-5-codex", &run);
    EXPECT_DOUBLE_EQ(run.CostUSD, sonnetRun);
  }
  llm::Result other = tokens(10, 5);
  // A second unknown model, to show that the warning is given once for each model and not once for
  // the whole account.
  account.charge("codex-cli", "o4-mini", &other);

  EXPECT_EQ(account.tickTokens(), 3 * 1500 + 15);
  EXPECT_NEAR(account.tickCost(), 3 * sonnetRun + (10 * 3.0 + 5 * 15.0) / 1'000'000, 1e-12);
  std::vector<std::string> models;
  for (const auto& line : logs.lines()) {
    if (line.message == kUnpriced) {
      EXPECT_EQ(line.level, Level::Warn);
      EXPECT_EQ(line.attrs.at("provider"), "codex-cli");
      models.push_back(line.attrs.at("model"));
    }
    if (line.message == "llm cost") {
      // The smallest run here costs 0.000105 dollars; the log must not round that down to 0.
      EXPECT_NE(line.attrs.at("cost_usd"), "0");
    }
  }
  EXPECT_EQ(models, (std::vector<std::string>{"gpt-5-codex", "o4-mini"}));
}

class AgentDoorTest : public ::testing::Test {
 protected:
  AgentDoorTest() {
    cfg.LLM.Model = "sonnet";
    cfg.LLM.TierProviders = {{"premium", {"codex-cli"}}};
  }

  // Builds a door onto the fixture's own config, account and breaker. The door refers to them and
  // does not copy them: tests read the charges back from account, and a change to cfg after this
  // call still takes effect. It must therefore not outlive the fixture.
  AgentDoor door(const ProviderMap& providers, rateLimiter* limiter = nullptr) {
    return {.cfg = cfg,
            .providers = providers,
            .defaultProvider = claude,
            .limiter = limiter,
            .account = account,
            .breaker = breaker};
  }

  config::Config cfg;
  base::FakeClock clock;
  TickAccount account;
  // Needs the clock declared above it, because members are initialised in declaration order.
  EmptyOutputBreaker breaker{clock};
  std::shared_ptr<ScriptedProvider> claude = std::make_shared<ScriptedProvider>(
      "claude-cli", [](const base::Context&, const llm::Options&) { return runWith(0, 100, 20); });
  std::shared_ptr<ScriptedProvider> codex = std::make_shared<ScriptedProvider>(
      "codex-cli", [](const base::Context&, const llm::Options&) { return runWith(0, 100, 20); });
};

TEST_F(AgentDoorTest, RunsTheRoutedProviderWithTheRoutedModel) {
  const ProviderMap claudeOnly{{"claude-cli", claude}};
  const ProviderMap both{{"claude-cli", claude}, {"codex-cli", codex}};
  struct Case {
    std::string name;
    const ProviderMap* providers;
    keldra::AssignmentLLM routing;
    std::string wantProvider;
    std::string wantModel;
  };
  // A provider that was not built falls back to the default one, and the requested model is
  // dropped with it: gpt-5 belongs to codex, so claude gets the runner's sonnet. With nothing
  // declared, the caller's opus stands and the runner's model is not used. A tier finds its
  // provider through TierProviders.
  const Case cases[] = {
      {"declared and built",
       &both,
       {.provider = "codex-cli", .model = "gpt-5"},
       "codex-cli",
       "gpt-5"},
      {"declared, not built: the runner's model",
       &claudeOnly,
       {.provider = "codex-cli", .model = "gpt-5"},
       "claude-cli",
       "sonnet"},
      {"by tier", &both, {.model = "gpt-5", .tier = "premium"}, "codex-cli", "gpt-5"},
      {"nothing declared", &claudeOnly, {}, "claude-cli", "opus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both providers live through all cases and keep their calls, so each case compares with the
    // counts from before it.
    const size_t claudeBefore = claude->calls().size();
    const size_t codexBefore = codex->calls().size();
    llm::Options opts{.Model = c.routing.model.empty() ? "opus" : c.routing.model,
                      .WorkingDir = "/work/card"};
    llm::Execution run = executeAgent(base::Context::background(), "do it", opts,
                                      door(*c.providers), "implement", c.routing);
    ASSERT_TRUE(run.ok());
    auto& chosen = c.wantProvider == "claude-cli" ? *claude : *codex;
    auto& other = c.wantProvider == "claude-cli" ? *codex : *claude;
    const size_t chosenBefore = c.wantProvider == "claude-cli" ? claudeBefore : codexBefore;
    const size_t otherBefore = c.wantProvider == "claude-cli" ? codexBefore : claudeBefore;
    const auto calls = chosen.calls();
    ASSERT_EQ(calls.size(), chosenBefore + 1);
    EXPECT_EQ(other.calls().size(), otherBefore);
    const auto& call = calls.back();
    EXPECT_EQ(call.prompt, "do it");
    EXPECT_EQ(call.opts.Model, c.wantModel);
    EXPECT_EQ(call.opts.WorkingDir, "/work/card");
  }
}

TEST_F(AgentDoorTest, ChargesTheAccountAtTheModelThatRan) {
  auto unreported = std::make_shared<ScriptedProvider>(
      "claude-cli",
      [](const base::Context&, const llm::Options&) { return runWith(0, 1'000'000, 100'000); });
  const ProviderMap providers{{"claude-cli", unreported}};
  AgentDoor d = door(providers);
  // door() put the fixture's claude here. The fallback goes to this provider, so it has to be the
  // one with the large token counts.
  d.defaultProvider = unreported;
  // The platform asked for codex, which this runner did not build: claude runs the runner's
  // model, and the price is the one of that model, not of the one asked for.
  cfg.LLM.Model = "claude-opus-4";
  llm::Execution run = executeAgent(base::Context::background(), "p", {.Model = "gpt-5"}, d,
                                    "implement", {.provider = "codex-cli", .model = "gpt-5"});
  ASSERT_TRUE(run.result);
  // At the model asked for, the sonnet fallback would give 3 + 1.5 = 4.5 dollars; 22.5 is the opus
  // price for the same tokens.
  EXPECT_DOUBLE_EQ(run.result->CostUSD, 22.5);
  EXPECT_DOUBLE_EQ(account.tickCost(), 22.5);
  EXPECT_EQ(account.tickTokens(), 1'100'000);
}

// A failed run still gives its result next to the error, so a caller must not take a present
// result as success. A run without any tokens also counts towards the breaker, which halts after
// the third one in a row.
TEST_F(AgentDoorTest, FailedRunGivesResultAndErrorAndFeedsTheBreaker) {
  auto failing = std::make_shared<ScriptedProvider>(
      "claude-cli", [](const base::Context&, const llm::Options&) { return runWith(1, 0, 0); });
  const ProviderMap providers{{"claude-cli", failing}};
  AgentDoor d = door(providers);
  d.defaultProvider = failing;
  for (int i = 0; i < 3; ++i) {
    // Checked before each run, so the breaker must still be closed after two failures.
    EXPECT_FALSE(breaker.emptyLLMHalted());
    llm::Execution run =
        executeAgent(base::Context::background(), "p", {.Model = "sonnet"}, d, "implement", {});
    ASSERT_TRUE(run.result);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.result->ExitCode, 1);
    EXPECT_EQ(run.error->message(), "claude exited with code 1");
  }
  EXPECT_TRUE(breaker.emptyLLMHalted());
}

TEST_F(AgentDoorTest, WaitsForTheRequestCapAndGivesUpWithTheContext) {
  const ProviderMap providers{{"claude-cli", claude}};
  // One request per minute, measured on the fake clock, so the test decides when the minute is
  // over.
  rateLimiter limiter([] { return int64_t{1}; }, clock);
  AgentDoor d = door(providers, &limiter);
  ASSERT_TRUE(executeAgent(base::Context::background(), "p", {}, d, "implement", {}).ok());

  auto scope = base::with_cancel(base::Context::background());
  // On its own thread, because the first run used up the cap and this call blocks until its
  // context ends or the clock moves.
  auto second = std::async(std::launch::async,
                           [&] { return executeAgent(scope.ctx, "p", {}, d, "implement", {}); });
  auto bound = base::with_timeout(base::Context::background(), 10s);
  // Makes sure the second run is really waiting before it is cancelled. Without this the cancel
  // could come first, and the wait itself would go untested.
  ASSERT_TRUE(clock.await_sleepers(bound.ctx, 1));
  scope.cancel();
  llm::Execution run = second.get();
  EXPECT_FALSE(run.result);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "rate limit wait: context canceled");
  // The cause can still be recognised under the added prefix, so callers can test for a cancel
  // without reading the message.
  EXPECT_TRUE(base::is(*run.error, base::ErrCanceled));
  // The wait comes before the provider is called, so the cancelled run never reached it.
  EXPECT_EQ(claude->calls().size(), 1u);

  // Once the minute has passed the next run goes through.
  clock.advance(60s);
  EXPECT_TRUE(executeAgent(base::Context::background(), "p", {}, d, "implement", {}).ok());
  EXPECT_EQ(claude->calls().size(), 2u);
}

}  // namespace
}  // namespace harbinet::workloop
