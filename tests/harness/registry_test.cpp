/*
 * Checks the sensor registry from the outside: which names can be built, which of them the
 * catalogue lists, what a built sensor holds and how the catalogue looks as JSON. Each registry
 * test starts from its own DefaultRegistryWithForge(nullptr), so a registration made in one test
 * cannot show up in another. Where a test needs a sensor of its own it registers a constructor
 * made by Echo; the resulting EchoSensor gives its configuration back as its summary, so a value
 * handed to Build can be read again after Evaluate.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/registry.h"
#include "harness/sensor_conflict.h"
#include "harness/sensor_gotest.h"
#include "keldra/health_report.h"

namespace harbinet::harness {
namespace {

using Json = base::json::Value;

// A sensor that reports the configuration it was built with.
class EchoSensor : public Sensor {
 public:
  explicit EchoSensor(std::string name, Json config)
      : name_(std::move(name)), config_(std::move(config)) {}
  std::string Name() const override { return name_; }
  SensorKind Kind() const override { return SensorKind::kInferential; }
  // Context and input are ignored. The summary is the compact dump of the configuration, so {{"k",
  // 1}} comes back as {"k":1}.
  base::Result<SensorResult> Evaluate(const base::Context&, const SensorInput&) const override {
    return SensorResult{.Passed = true, .Summary = config_.dump()};
  }

 private:
  std::string name_;
  Json config_;
};

// The name is captured by value, so the constructor outlives this call and can run repeatedly,
// each run making a new sensor.
SensorConstructor Echo(std::string name) {
  return [name](const Json& config) -> base::Result<std::unique_ptr<Sensor>> {
    return std::make_unique<EchoSensor>(name, config);
  };
}

// Keeps the catalogue's order, so comparing the result with a list checks order as well as
// membership.
std::vector<std::string> Names(const std::vector<SensorManifestEntry>& catalog) {
  std::vector<std::string> out;
  for (const auto& m : catalog) out.push_back(m.name);
  return out;
}

TEST(SensorRegistry, DefaultCatalogIsSortedByName) {
  auto reg = DefaultRegistryWithForge(nullptr);
  EXPECT_EQ(Names(reg.Catalog()),
            (std::vector<std::string>{"conflict-check", "go-test", "pr-overlap"}));
  for (auto name : {"conflict-check", "go-test", "pr-overlap"}) {
    EXPECT_TRUE(reg.Has(name)) << name;
    // A null configuration has to be enough to build each built-in sensor from its defaults.
    auto s = reg.Build(name, nullptr);
    ASSERT_TRUE(s) << name << ": " << s.error().message();
    EXPECT_EQ((*s)->Name(), name);
  }
  // Names are matched with their case.
  EXPECT_FALSE(reg.Has("Go-Test"));
}

TEST(SensorRegistry, RegisterAloneIsBuildableButNotListed) {
  auto reg = DefaultRegistryWithForge(nullptr);
  // This name would sort ahead of the built-ins, so it would stand first in the catalogue below if
  // Register listed it.
  reg.Register("aaa-hidden", Echo("aaa-hidden"));
  EXPECT_TRUE(reg.Has("aaa-hidden"));
  auto s = reg.Build("aaa-hidden", {{"k", 1}});
  ASSERT_TRUE(s);
  auto res = (*s)->Evaluate(base::Context::background(), {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Summary, R"({"k":1})");
  EXPECT_EQ(Names(reg.Catalog()),
            (std::vector<std::string>{"conflict-check", "go-test", "pr-overlap"}));
}

TEST(SensorRegistry, LaterEntriesReplaceEarlierOnes) {
  auto reg = DefaultRegistryWithForge(nullptr);
  // A manifest-less entry under a built-in name takes it out of the catalogue.
  reg.Register("go-test", Echo("replacement"));
  // The old manifest went away together with the old constructor, leaving two names.
  EXPECT_EQ(Names(reg.Catalog()), (std::vector<std::string>{"conflict-check", "pr-overlap"}));
  auto s = reg.Build("go-test", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Name(), "replacement");

  // A factory brings a manifest along, so the name is listed again, and its constructor takes over
  // from the one registered above.
  reg.RegisterFactory(
      {.Manifest = {.name = "go-test", .kind = "inferential"}, .Constructor = Echo("factory")});
  auto catalog = reg.Catalog();
  // Must be an ASSERT: catalog[1] is read next, and a shorter list would put that index out of
  // range.
  ASSERT_EQ(Names(catalog), (std::vector<std::string>{"conflict-check", "go-test", "pr-overlap"}));
  // The built-in go-test is "computational", so this kind can only come from the new manifest.
  EXPECT_EQ(catalog[1].kind, "inferential");
  EXPECT_EQ((*reg.Build("go-test", nullptr))->Name(), "factory");
}

TEST(SensorRegistry, BuildErrors) {
  auto reg = DefaultRegistryWithForge(nullptr);
  struct Case {
    std::string name;
    Json config;
    std::string want;
  };
  // An unknown name is quoted with escapes, so a tab shows as \t. The two bad time-outs fail
  // differently: "1x" has a number and then an unknown unit, while "later" does not begin with a
  // number at all.
  std::vector<Case> cases = {
      {"lint", nullptr, "unknown sensor: \"lint\""},
      {"", nullptr, "unknown sensor: \"\""},
      {"go\ttest", nullptr, "unknown sensor: \"go\\ttest\""},
      {"conflict-check",
       {{"timeout", "1x"}},
       "conflict-check: invalid timeout \"1x\": time: unknown unit \"x\" in duration \"1x\""},
      {"pr-overlap",
       {{"timeout", "later"}},
       "pr-overlap: invalid timeout \"later\": time: invalid duration \"later\""},
  };
  for (const auto& c : cases) {
    auto s = reg.Build(c.name, c.config);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // go-test takes any time-out text; go judges it.
  EXPECT_TRUE(reg.Build("go-test", {{"timeout", "1x"}}));
}

TEST(SensorRegistry, BuiltSensorsCarryTheirConfiguration) {
  auto reg = DefaultRegistryWithForge(nullptr);
  auto go = reg.Build("go-test", {{"packages", "./cmd/..."}, {"tags", "db"}});
  ASSERT_TRUE(go);
  // Build returns the Sensor base type; the cast reaches the getters and also proves which class
  // was made.
  auto* g = dynamic_cast<GoTestSensor*>(go->get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Packages(), "./cmd/...");
  EXPECT_EQ(g->Tags(), "db");
  // Not in the configuration given, so the default stays, kept as text.
  EXPECT_EQ(g->Timeout(), "120s");

  auto cc = reg.Build("conflict-check", {{"default_branch", "trunk"}});
  ASSERT_TRUE(cc);
  auto* c = dynamic_cast<ConflictCheckSensor*>(cc->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->DefaultBranch(), "trunk");
  // Here the default "30s" has been parsed into a duration, unlike go-test's text.
  EXPECT_EQ(c->Timeout(), std::chrono::seconds(30));
}

TEST(SensorRegistry, GhFetcherWithoutForge) {
  auto reg = DefaultRegistryWithForge(nullptr);
  auto s = reg.Build("pr-overlap", nullptr);
  ASSERT_TRUE(s);
  // Without a forge the open pull requests come from gh; here the checkout is not even a
  // repository, so the diff fails first.
  auto res = (*s)->Evaluate(base::Context::background(), {.WorkingDir = "/"});
  // The sensor itself was built without complaint; the failure belongs to Evaluate and carries the
  // sensor's name in front.
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("pr-overlap: git diff: ")) << res.error().message();
}

// The catalogue as the heartbeat carries it: keys in this order, default configurations
// with their keys sorted, schema and description left out when empty.
TEST(SensorCatalog, InTheHeartbeatBody) {
  auto reg = DefaultRegistryWithForge(nullptr);
  // Has neither default configuration, schema nor description, and sorts last. It shows the
  // difference between the three: default_config is still written, as null, while the other two
  // keys vanish.
  reg.RegisterFactory(
      {.Manifest = {.name = "zz-bare", .kind = "inferential"}, .Constructor = Echo("zz-bare")});
  keldra::HealthReport report;
  report.sensor_catalog = reg.Catalog();
  std::string body = base::json::encode(report);

  // Adjacent literals join into one string. The three escaped bytes sit in an ordinary literal
  // because a raw one would keep the backslashes; the encoder has to pass them through unchanged.
  const std::string want =
      R"("sensor_catalog":[)"
      R"({"name":"conflict-check","kind":"computational",)"
      R"("default_config":{"default_branch":"main","timeout":"30s"},)"
      R"("config_schema":{"default_branch":"string","timeout":"string"},)"
      R"("description":"Runs 'git merge-tree' against the default branch to detect merge )"
      R"(conflicts before push. Emits one finding per conflicted file."},)"
      R"({"name":"go-test","kind":"computational",)"
      R"("default_config":{"packages":"./...","tags":"","timeout":"120s"},)"
      R"("config_schema":{"packages":"string","tags":"string","timeout":"string"},)"
      R"("description":"Runs Go tests via `go test -json` and fails on any test failure."},)"
      R"({"name":"pr-overlap","kind":"inferential",)"
      R"("default_config":{"default_branch":"main","ignore_pr_number":0,"repo_slug":"",)"
      R"("timeout":"30s"},)"
      R"("config_schema":{"default_branch":"string","ignore_pr_number":"int",)"
      R"("repo_slug":"string","timeout":"string"},)"
      R"("description":"Heuristically flags open PRs that touch files overlapping the )"
      R"(current branch's changes. Informational only )"
      "\xe2\x80\x94"
      R"( always passes; findings surface via review/post-action."},)"
      R"({"name":"zz-bare","kind":"inferential","default_config":null}])";
  // A substring search, so the rest of the report may change freely, while the closing bracket
  // still pins zz-bare as the last entry.
  EXPECT_NE(body.find(want), std::string::npos) << body;

  // And it reads back whole.
  auto back = base::json::decode<keldra::HealthReport>(body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->sensor_catalog, report.sensor_catalog);
}

// These are the same words that the manifests carry in their kind field.
TEST(SensorKinds, Names) {
  EXPECT_EQ(KindName(SensorKind::kComputational), "computational");
  EXPECT_EQ(KindName(SensorKind::kInferential), "inferential");
}

}  // namespace
}  // namespace harbinet::harness
