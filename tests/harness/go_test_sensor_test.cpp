/*
 * Checks how a sensor turns a `go test -json` run into a pass or fail, a score, a summary and
 * findings, at three levels. Real go runs on small modules written to disk show the whole path
 * from config to result. A shell script posing as `go` then pins the command line, runs without
 * outcomes, the kill of a hung run and cancellation. Last, the event reader is fed single lines
 * and asked for its result, with no process at all. Runs that start and go badly give a result
 * that did not pass; a refused config or a cancelled caller gives an error instead.
 */
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <list>

#include "base/context.h"
#include "harness/sensor_gotest.h"
#include "sensor_fixture.h"

namespace harbinet::harness {
namespace {

using harbinet::testing::ReadFile;
using harbinet::testing::ScopedEnv;
using harbinet::testing::WriteFile;
using Json = base::json::Value;

// Real `go test` runs on modules the test writes. The build cache lives in the build tree,
// shared by the test processes (go locks it), so that only the first run compiles the
// standard library; everything else go could take from the machine is switched off.
class GoTestSensorTest : public SensorFixture {
 protected:
  // GOPROXY=off stops go from downloading modules and GOTOOLCHAIN=local from fetching another
  // toolchain, so the modules written here can import nothing but the standard library.
  // CGO_ENABLED=0 spares the need for a C compiler. The variables are set on this process, and the
  // go started by the sensor inherits them.
  void SetUp() override {
    SensorFixture::SetUp();
    env_.emplace_back("GOCACHE", std::string(HARBINET_BINARY_DIR) + "/tests/harness/go-cache");
    env_.emplace_back("GOPATH", path("gopath"));
    env_.emplace_back("GOPROXY", "off");
    env_.emplace_back("GOFLAGS", std::nullopt);
    env_.emplace_back("GOENV", "off");
    env_.emplace_back("GO111MODULE", std::nullopt);
    env_.emplace_back("GOTOOLCHAIN", "local");
    env_.emplace_back("CGO_ENABLED", "0");
  }

  // A module "example.com/m" at path(name) with the given files.
  std::string Module(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = path(name);
    // With no require lines there is nothing to resolve, which is what lets the tests run with the
    // proxy off. The module path also turns up in the results: a failure in the top directory is
    // reported under example.com/m.
    WriteFile(dir + "/go.mod", "module example.com/m\n\ngo 1.19\n");
    for (const auto& [file, text] : files) WriteFile(dir + "/" + file, text);
    return dir;
  }

  // An error from Evaluate marks the test as failed but does not end it: the caller goes on with a
  // default SensorResult. Tests that expect an error therefore call Evaluate themselves.
  SensorResult Run(const Json& config, const std::string& dir) {
    GoTestSensor s(config);
    auto res = s.Evaluate(ctx_, {.WorkingDir = dir});
    EXPECT_TRUE(res) << res.error().message();
    return res.value_or(SensorResult{});
  }

  // A list leaves each guard where it was constructed when another is added. The guards live as
  // long as the fixture, so the settings hold for the whole test body.
  std::list<ScopedEnv> env_;
};

// Cases append further tests to this text, so their expected counts start from two passes.
const std::string kPassing =
    "package m\nimport \"testing\"\n"
    "func TestOne(t *testing.T) {}\nfunc TestTwo(t *testing.T) {}\n";

// The score is passes divided by passes plus failures: three passes and one failure give 3/4 =
// 0.75, and a skipped test counts on neither side. Passed is judged separately, so a package that
// does not build leaves the score at 1 and the failure count at 0 while the run still fails.
TEST_F(GoTestSensorTest, RealOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    Json config;
    bool passed;
    double score;
    std::string summary;
    // Go's test events name a package and not a source file, so File is expected to hold the
    // import path.
    std::vector<std::string> failedFiles;  // one per failure finding
  };
  // Without the tag go leaves this file out of the build, so the same two files give 3 tests with
  // `special` set and 2 without.
  const std::string special =
      "//go:build special\n\npackage m\nimport \"testing\"\nfunc TestSpecial(t *testing.T) {}\n";
  std::vector<Case> cases = {
      {"all pass", {{"m_test.go", kPassing}}, nullptr, true, 1, "2/2 tests passed", {}},
      {"three pass, one fails",
       {{"m_test.go", kPassing + "func TestThree(t *testing.T) {}\n"
                                 "func TestBroken(t *testing.T) { t.Log(\"context\"); "
                                 "t.Fatal(\"boom\") }\n"}},
       nullptr,
       false,
       0.75,
       "1 tests failed",
       {"example.com/m"}},
      {"a skipped test is no failure",
       {{"m_test.go", kPassing + "func TestLater(t *testing.T) { t.Skip(\"not yet\") }\n"}},
       nullptr,
       true,
       1,
       "2/2 tests passed",
       {}},
      {"tags select files",
       {{"m_test.go", kPassing}, {"special_test.go", special}},
       {{"tags", "special"}},
       true,
       1,
       "3/3 tests passed",
       {}},
      {"without the tags",
       {{"m_test.go", kPassing}, {"special_test.go", special}},
       nullptr,
       true,
       1,
       "2/2 tests passed",
       {}},
      // Every test that ran passed, but another package does not build.
      {"another package broken",
       {{"good/g_test.go", "package good\nimport \"testing\"\nfunc TestOK(t *testing.T) {}\n"},
        {"bad/b_test.go",
         "package bad\nimport \"testing\"\nfunc TestX(t *testing.T) { nope() }\n"}},
       nullptr,
       false,
       1,
       "0 tests failed",
       {}},
      {"packages narrowed to the good one",
       {{"good/g_test.go", "package good\nimport \"testing\"\nfunc TestOK(t *testing.T) {}\n"},
        {"bad/b_test.go",
         "package bad\nimport \"testing\"\nfunc TestX(t *testing.T) { nope() }\n"}},
       {{"packages", "./good"}},
       true,
       1,
       "1/1 tests passed",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the module's directory, so names must differ: two cases with one
    // name would mix their files in one module.
    auto res = Run(c.config, Module(c.name, c.files));
    EXPECT_EQ(res.Passed, c.passed);
    EXPECT_DOUBLE_EQ(res.Score, c.score);
    EXPECT_EQ(res.Summary, c.summary);
    std::vector<std::string> files;
    for (const auto& f : res.Findings) {
      files.push_back(f.File);
      EXPECT_EQ(f.Severity, "error");
      EXPECT_EQ(f.Rule, "go-test/fail");
      EXPECT_EQ(f.Line, 0);
    }
    // Compares number and order too. The case with the broken package expects an empty list, since
    // findings stand for failed tests and none failed there.
    EXPECT_EQ(files, c.failedFiles);
  }
}

// The message is the text of all the test's output events joined in order, with go's own RUN and
// FAIL lines kept. The 4 and 5 in it are the lines of t.Log and t.Fatal in the source below, so
// adding a line above them changes the expected text.
TEST_F(GoTestSensorTest, FailureCarriesTheTestsOutput) {
  auto res = Run(nullptr, Module("m", {{"m_test.go",
                                        "package m\nimport \"testing\"\n"
                                        "func TestBroken(t *testing.T) {\n"
                                        "\tt.Log(\"context\")\n"
                                        "\tt.Fatal(\"boom\")\n}\n"}}));
  ASSERT_EQ(res.Findings.size(), 1u);
  EXPECT_EQ(res.Findings[0].Message,
            "=== RUN   TestBroken\n    m_test.go:4: context\n    m_test.go:5: boom\n"
            "--- FAIL: TestBroken (0.00s)\n");
}

// The module's one package does not compile, so no test has an outcome and the run is reported as
// an execution failure with go's standard error as the message. Where another package still
// delivers an outcome, as in RealOutcomes, the same kind of compile error ends as "0 tests failed"
// instead.
TEST_F(GoTestSensorTest, BuildErrorIsAFailedRun) {
  auto res = Run(nullptr, Module("m", {{"m_test.go",
                                        "package m\nimport \"testing\"\n"
                                        "func TestX(t *testing.T) { missing() }\n"}}));
  EXPECT_FALSE(res.Passed);
  EXPECT_EQ(res.Summary, "go test failed to run");
  EXPECT_EQ(res.Score, 0);
  ASSERT_EQ(res.Findings.size(), 1u);
  EXPECT_EQ(res.Findings[0].Rule, "go-test/execution");
  EXPECT_NE(res.Findings[0].Message.find("undefined: missing"), std::string::npos)
      << res.Findings[0].Message;
  // The compiler's text ends in "undefined: missing" and a newline; a last character of 'g' shows
  // that the newline was cut.
  EXPECT_EQ(res.Findings[0].Message.back(), 'g') << "standard error is trimmed";
}

// Here go enforces the limit itself: it panics inside the hung test after 2s and reports the
// failure, before the sensor's later bound (timeout plus grace) is reached. TestQuick passed and
// TestHung failed, hence 1/2. The bound on the duration is loose, but far below the hour the test
// would sleep.
TEST_F(GoTestSensorTest, GoOwnTimeoutFailsTheHungTest) {
  auto res = Run({{"timeout", "2s"}},
                 Module("m", {{"m_test.go",
                               "package m\nimport (\"testing\"; \"time\")\n"
                               "func TestQuick(t *testing.T) {}\n"
                               "func TestHung(t *testing.T) { time.Sleep(time.Hour) }\n"}}));
  EXPECT_FALSE(res.Passed);
  EXPECT_EQ(res.Summary, "1 tests failed");
  EXPECT_DOUBLE_EQ(res.Score, 0.5);
  ASSERT_EQ(res.Findings.size(), 1u);
  EXPECT_NE(res.Findings[0].Message.find("panic: test timed out after 2s"), std::string::npos);
  EXPECT_LT(res.DurationMS, 60000);
}

// Sets every variable of kGoTestSecretVars on this process, then lets a generated Go test look
// each one up and fail if it is present. The extra visible variable guards against the opposite
// mistake: an emptied environment would hide the listed names too, but would break ordinary test
// suites.
TEST_F(GoTestSensorTest, SecretsNeverReachTheTests) {
  std::string names;
  std::list<ScopedEnv> secrets;
  for (auto name : kGoTestSecretVars) {
    secrets.emplace_back(std::string(name), "secret-value-of-" + std::string(name));
    // Builds the elements of a Go slice literal. The comma after the last one is valid Go, so it
    // needs no special case.
    names += "\"" + std::string(name) + "\", ";
  }
  ScopedEnv visible("HARBINET_VISIBLE", "yes");
  auto res =
      Run(nullptr,
          Module("m", {{"env_test.go",
                        "package m\nimport (\"os\"; \"testing\")\n"
                        "func TestEnv(t *testing.T) {\n"
                        "\tfor _, k := range []string{" +
                            names +
                            "} {\n"
                            "\t\tif v, ok := os.LookupEnv(k); ok { t.Errorf(\"%s=%s\", k, v) }\n"
                            "\t}\n"
                            "\tif os.Getenv(\"HARBINET_VISIBLE\") != \"yes\" {\n"
                            "\t\tt.Error(\"the runner's ordinary environment is missing\")\n"
                            "\t}\n}\n"}}));
  // On failure the finding's message names the variables that got through.
  EXPECT_TRUE(res.Passed) << (res.Findings.empty() ? res.Summary : res.Findings[0].Message);
  EXPECT_EQ(res.Summary, "1/1 tests passed");
}

// The cases a real go does not show on demand, with a fake `go` first on PATH.
class FakeGoTest : public SensorFixture {
 protected:
  // Working directory for runs where its contents do not matter, because the script does not look
  // at them.
  std::string dir_ = path(".");
};

// The script writes each argument on a line of its own, then its working directory, so an argument
// with a space in it stays on one line: `integration e2e` reaches go as a single value. It ends
// with one pass event, because without an outcome the summary would be "go test failed to run".
TEST_F(FakeGoTest, CommandLine) {
  struct Case {
    std::string name;
    Json config;
    std::string args;
  };
  std::vector<Case> cases = {
      {"defaults", nullptr, "test\n-json\n-timeout\n120s\n./...\n"},
      {"tags with default packages and time-out",
       {{"tags", "integration e2e"}},
       "test\n-json\n-timeout\n120s\n-tags\nintegration e2e\n./...\n"},
      {"packages are one argument",
       {{"packages", "./a ./b"}, {"timeout", "5m"}},
       "test\n-json\n-timeout\n5m\n./a ./b\n"},
      {"time-out handed over unchecked",
       {{"timeout", "whenever"}},
       "test\n-json\n-timeout\nwhenever\n./...\n"},
  };
  std::string argsFile = path("args");
  // The script finds its output file through the environment, which works because the sensor hands
  // ordinary variables on.
  ScopedEnv out("ARGS_FILE", argsFile);
  FakeProgram("go",
              "printf '%s\\n' \"$@\" > \"$ARGS_FILE\"\npwd >> \"$ARGS_FILE\"\n"
              "echo '{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"TestA\"}'\n");
  // Must exist before the run, and must be spelled as `pwd` prints it, since the last recorded
  // line is compared with this string.
  std::string work = path("work");
  std::filesystem::create_directories(work);
  for (const auto& c : cases) {
    GoTestSensor s(c.config);
    auto res = s.Evaluate(ctx_, {.WorkingDir = work});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->Summary, "1/1 tests passed") << c.name;
    // The script's first redirection truncates the file, so nothing is left over from the case
    // before.
    EXPECT_EQ(ReadFile(argsFile), c.args + work + "\n") << c.name;
  }
}

// Go would take a package pattern with a leading dash as an option. The sensor answers with an
// error and not with a failed result, and the missing marker file shows that the program was not
// started at all.
TEST_F(FakeGoTest, PackagesThatWouldBeAFlagAreRefused) {
  std::string marker = path("ran");
  FakeProgram("go", "touch '" + marker + "'\n");
  GoTestSensor s(Json{{"packages", "-exec=/bin/sh"}});
  auto res = s.Evaluate(ctx_, {.WorkingDir = dir_});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "go-test: packages \"-exec=/bin/sh\" would be read as a go flag");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// With no outcome to grade, the message is the trimmed standard error if there is any, otherwise
// the exit status, and for a silent exit 0 a fixed text. Standard output is not quoted: the "FAIL
// ... [setup failed]" line does not show up in the message. Even a missing program is a result
// that did not pass, not an error.
TEST_F(FakeGoTest, RunsThatGiveNoEvents) {
  struct Case {
    std::string name;
    std::string script;  // empty: no go on PATH at all
    std::string message;
  };
  std::vector<Case> cases = {
      {"silent success", "exit 0\n", "go test produced no output"},
      {"only standard error", "echo '\n  cannot find module  \n' >&2\nexit 1\n",
       "cannot find module"},
      {"plain text and events that are no outcome",
       "echo 'FAIL\texample.com/m [setup failed]'\n"
       "echo '{\"Action\":\"run\",\"Package\":\"p\",\"Test\":\"TestA\"}'\nexit 1\n",
       "exit status 1"},
      {"not installed", "", "exec: \"go\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    // Scripts of earlier cases are still on PATH, so the case without go needs a PATH that leads
    // nowhere. The optional keeps the change to that one pass through the loop.
    std::optional<ScopedEnv> noPath;
    if (c.script.empty()) {
      noPath.emplace("PATH", path("nothing-here"));
    } else {
      FakeProgram("go", c.script);
    }
    GoTestSensor s(nullptr);
    auto res = s.Evaluate(ctx_, {.WorkingDir = dir_});
    ASSERT_TRUE(res) << c.name;
    EXPECT_FALSE(res->Passed) << c.name;
    EXPECT_EQ(res->Summary, "go test failed to run") << c.name;
    std::vector<Finding> want = {
        {.Severity = "error", .Message = c.message, .Rule = "go-test/execution"}};
    EXPECT_EQ(res->Findings, want) << c.name;
  }
}

// /proc state of a process: 0 when it is gone.
char ProcessState(pid_t pid) {
  // The file reads like `42 (sleep) S 1 ...`, and the name in parentheses may itself contain
  // spaces or a ')'. The search therefore runs from the end, and the state letter stands two
  // characters after the last ')'. Text without a ')' or cut short counts as gone.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(FakeGoTest, LeftoverProcessIsKilledWithItsGroup) {
  // A test that leaves a child holding go's output keeps `go test` waiting past its own
  // -timeout (as this go waits for its child); the sensor kills the whole group at its
  // bound.
  std::string pidFile = path("pid");
  // `$!` is the pid of the background sleep, kept so that the test can look for that child
  // afterwards. `wait` keeps the script itself alive until it is killed.
  FakeProgram("go",
              "echo '{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"TestA\"}'\n"
              "sleep 300 &\necho $! > '" +
                  pidFile + "'\nwait\n");
  GoTestSensor s(Json{{"timeout", "1s"}});
  // The bound is the configured timeout plus the grace: 1s + 500ms = 1.5s, the figure in the
  // summary and the finding below. A short grace keeps the test quick.
  s.SetKillGrace(std::chrono::milliseconds(500));
  EXPECT_EQ(s.KillAfter(), std::chrono::milliseconds(1500));
  auto res = s.Evaluate(ctx_, {.WorkingDir = dir_});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->Passed);
  EXPECT_EQ(res->Summary, "go test timed out after 1.5s");
  // The pass event arrived before the kill and still counts, 1 of 1, so the score alone does not
  // tell that the run failed.
  EXPECT_DOUBLE_EQ(res->Score, 1);
  std::vector<Finding> want = {
      {.Severity = "error",
       .Message = "go test did not finish within 1.5s; its process group was killed",
       .Rule = "go-test/timeout"}};
  EXPECT_EQ(res->Findings, want);
  EXPECT_LT(res->DurationMS, 60000);

  pid_t pid = std::stoi(ReadFile(pidFile));
  // The leftover was killed; it is gone or a zombie waiting for its new parent.
  for (int i = 0; i < 500 && ProcessState(pid) != 0 && ProcessState(pid) != 'Z'; ++i) {
    // The loop gives the child up to 500 waits of 10 ms, about 5 s, to disappear, because a killed
    // process need not be gone the moment Evaluate returns.
    base::Context::background().sleep(std::chrono::milliseconds(10));
  }
  char state = ProcessState(pid);
  EXPECT_TRUE(state == 0 || state == 'Z') << "state " << state;
}

// The caller's 200 ms run out long before the default 120s, so the end is the caller's doing and
// comes back as an error, unlike the sensor's own time-out, which is a result. is_canceled must
// hold for an expired deadline as well. `exec` makes the sleep replace the shell.
TEST_F(FakeGoTest, CallerCancellationIsAnError) {
  FakeProgram("go",
              "echo '{\"Action\":\"output\",\"Package\":\"p\",\"Test\":\"T\"}'\n"
              "exec sleep 30\n");
  auto [ctx, cancel] = base::with_timeout(ctx_, std::chrono::milliseconds(200));
  GoTestSensor s(nullptr);
  auto res = s.Evaluate(ctx, {.WorkingDir = dir_});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is_canceled(res.error())) << res.error().message();
  EXPECT_EQ(res.error().message(), "go-test: signal: killed: context deadline exceeded");
}

// KillAfter is the parsed timeout plus the grace. Text that does not parse counts as the default
// 120s here, although go still receives it as written. Zero and negative values give zero with no
// grace added; go itself takes a -timeout of 0 as no limit.
TEST(GoTestKillAfter, Table) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string timeout;
    base::Duration want;
  };
  std::vector<Case> cases = {
      {"120s", seconds(120) + kGoTestKillGrace},
      {"1h", minutes(60) + kGoTestKillGrace},
      {"garbage", seconds(120) + kGoTestKillGrace},
      {"0", base::Duration::zero()},
      {"-5s", base::Duration::zero()},
  };
  for (const auto& c : cases) {
    GoTestSensor s(Json{{"timeout", c.timeout}});
    EXPECT_EQ(s.KillAfter(), c.want) << c.timeout;
  }
  GoTestSensor defaults(Json::object());
  EXPECT_EQ(defaults.Packages(), "./...");
  EXPECT_EQ(defaults.Timeout(), "120s");
  EXPECT_EQ(defaults.Tags(), "");
  // Values of the wrong type and an empty timeout fall back to the defaults without an error, and
  // empty tags leave the -tags option out altogether.
  GoTestSensor wrong({{"packages", 1}, {"timeout", ""}, {"tags", true}});
  EXPECT_EQ(wrong.Args(), (std::vector<std::string>{"test", "-json", "-timeout", "120s", "./..."}));
}

// Builds one line of go's JSON stream. Test and Output are left out when empty, so an event
// without a test name is one about the package as a whole.
std::string Event(const std::string& action, const std::string& test,
                  const std::string& output = "") {
  Json ev = {{"Action", action}, {"Package", "example.com/p"}};
  if (!test.empty()) ev["Test"] = test;
  if (!output.empty()) ev["Output"] = output;
  return ev.dump();
}

// A test with output but no outcome counts as failed (TestC), while one that was merely paused
// does not count (TestE). Keys match whatever their case (TestG). A line that is no JSON object,
// or has a field of the wrong type (TestH), is skipped, and Feed still returns true so that
// reading goes on. Failures outweigh the exit status: Result(true) does not pass here.
TEST(GoTestEvents, Grading) {
  GoTestEventReader r;
  std::vector<std::string> lines = {
      Event("run", "TestA"),
      Event("output", "TestA", "=== RUN   TestA\n"),
      Event("pass", "TestA"),
      Event("output", "TestB", "x\n"),
      Event("output", "TestB", "y\n"),
      Event("fail", "TestB"),
      Event("output", "TestC", "only output\n"),  // never finished
      Event("output", "TestD", "=== RUN   TestD\n"),
      Event("skip", "TestD"),
      Event("pause", "TestE"),
      Event("fail", "TestF"),  // fail without output: an entry all the same
      R"({"action":"pass","package":"example.com/p","test":"TestG"})",
      "not json at all",
      "[1,2,3]",
      R"({"Action":"pass","Package":"example.com/p","Test":"TestH","Elapsed":"slow"})",
      Event("fail", ""),
  };
  for (const auto& l : lines) EXPECT_TRUE(r.Feed(l));
  EXPECT_FALSE(r.Empty());
  auto res = r.Result(true);
  EXPECT_FALSE(res.Passed);
  EXPECT_EQ(res.Summary, "3 tests failed");
  EXPECT_DOUBLE_EQ(res.Score, 2.0 / 5);  // A and G of A, B, C, F, G; D was skipped
  std::vector<Finding> want = {
      {"error", "example.com/p", 0, "x\ny\n", "go-test/fail"},
      {"error", "example.com/p", 0, "only output\n", "go-test/fail"},
      {"error", "example.com/p", 0, "", "go-test/fail"},
  };
  EXPECT_EQ(res.Findings, want);
}

// Passed needs both a zero exit and no failed test. With neither a pass nor a failure the score is
// 0, so nothing is divided by zero.
TEST(GoTestEvents, SummaryAndScore) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool exitedZero;
    // Empty means that no outcome was seen; a package's outcome or a skip is enough to end it. It
    // has to be asked separately, because Result(true) on an empty reader reports a pass with "0/0
    // tests passed".
    bool empty;
    bool passed;
    double score;
    std::string summary;
  };
  std::vector<Case> cases = {
      {"only events that are no outcome",
       {Event("run", "TestA")},
       true,
       true,
       true,
       0,
       "0/0 tests passed"},
      {"package outcome only", {Event("fail", "")}, false, false, false, 0, "0 tests failed"},
      {"all passed, exit 0",
       {Event("pass", "TestA"), Event("pass", "TestB")},
       true,
       false,
       true,
       1,
       "2/2 tests passed"},
      {"all passed, exit non-zero",
       {Event("pass", "TestA")},
       false,
       false,
       false,
       1,
       "0 tests failed"},
      {"only skipped", {Event("skip", "TestA")}, true, false, true, 0, "0/0 tests passed"},
      {"last outcome wins",
       {Event("fail", "TestA"), Event("pass", "TestA")},
       true,
       false,
       true,
       1,
       "1/1 tests passed"},
  };
  for (const auto& c : cases) {
    GoTestEventReader r;
    for (const auto& l : c.lines) r.Feed(l);
    EXPECT_EQ(r.Empty(), c.empty) << c.name;
    auto res = r.Result(c.exitedZero);
    EXPECT_EQ(res.Passed, c.passed) << c.name;
    EXPECT_DOUBLE_EQ(res.Score, c.score) << c.name;
    EXPECT_EQ(res.Summary, c.summary) << c.name;
  }
}

TEST(GoTestEvents, LineLimit) {
  // Returns an event line of exactly `size` bytes by filling the Output text with x. `size` must
  // be at least the length of head and tail together, or the unsigned subtraction wraps.
  auto padded = [](size_t size) {
    std::string head = R"({"Action":"output","Package":"p","Test":"TestL","Output":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  GoTestEventReader r;
  // The limit is inclusive: a line of kGoTestMaxLine bytes is read, one byte more stops the reader
  // for good.
  EXPECT_TRUE(r.Feed(padded(kGoTestMaxLine)));
  EXPECT_FALSE(r.Stopped());
  EXPECT_TRUE(r.Feed(R"({"Action":"pass","Package":"p","Test":"TestL"})"));
  EXPECT_FALSE(r.Feed(padded(kGoTestMaxLine + 1)));
  EXPECT_TRUE(r.Stopped());
  // Nothing after the long line is read.
  EXPECT_FALSE(r.Feed(R"({"Action":"fail","Package":"p","Test":"TestL"})"));
  EXPECT_FALSE(r.Feed(R"({"Action":"fail","Package":"p","Test":"TestM"})"));
  // The late failures of TestL and TestM were not taken in, so the earlier pass of TestL stands:
  // 1/1.
  auto res = r.Result(true);
  EXPECT_TRUE(res.Passed);
  EXPECT_EQ(res.Summary, "1/1 tests passed");
}

}  // namespace
}  // namespace harbinet::harness
