// What the git manager costs over git itself: one card's round (clone-or-reuse, branch,
// commit, push of one small change) through the manager, next to the same git commands
// run directly through the process runner, both against a local bare repository. The last
// line printed is the ratio of the two mean wall-clock times (manager / direct); the goal
// is below 1.15.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "git/env.h"
#include "git/manager.h"
#include "telemetry/logger.h"
#include "telemetry/text_handler.h"

namespace {

namespace fs = std::filesystem;
using harbinet::base::Context;

// A temporary HOME with an identity, a bare remote with one commit, and a base directory.
struct Playground {
  // Stays empty until mkdtemp succeeds, which is how the destructor knows whether there is a
  // directory to delete.
  std::string root;
  std::string remote;
  std::string base;
  // Filled in after HOME has been changed, and handed to each git command that gitOut starts.
  std::vector<std::string> env;
  bool ok = true;

  // Leaves ok false when a step fails instead of throwing; both benchmarks check it before they
  // touch the repositories.
  Playground() {
    std::string tmpl = (fs::temp_directory_path() / "harbinet-git-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) {
      ok = false;
      return;
    }
    root = tmpl;
    std::string home = root + "/home";
    fs::create_directories(home);
    // The unnamed stream closes at the end of the statement, so the file is complete before git
    // first runs. Commits need the identity, the push of main below needs the default branch name,
    // and switching off gc and maintenance keeps git's housekeeping out of the timed rounds.
    std::ofstream(home + "/.gitconfig")
        << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n"
           "[init]\n\tdefaultBranch = main\n[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
    // Changes this whole process, so it must come before SubprocessEnv below. With XDG_CONFIG_HOME
    // gone too, git does not pick up the user's own configuration from there.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    remote = root + "/remote.git";
    base = root + "/repos";
    env = harbinet::git::SubprocessEnv(base);
    std::string seed = root + "/seed";
    ok = git(root, {"init", "-q", "--bare", remote}) && git(root, {"clone", "-q", remote, seed});
    std::ofstream(seed + "/README.md") << "hello\n";
    // Starting from the old ok keeps an earlier failure: if the clone failed, none of these
    // commands run.
    ok = ok && git(seed, {"add", "README.md"}) && git(seed, {"commit", "-q", "-m", "init"}) &&
         git(seed, {"push", "-q", "origin", "main"});
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Playground() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  bool git(const std::string& dir, std::vector<std::string> args) const {
    return gitOut(dir, std::move(args)).has_value();
  }

  // The hardened arguments come first because git takes its global options before the subcommand.
  // A command that succeeds without printing gives an empty string, not nullopt, so git() still
  // counts it as a success.
  std::optional<std::string> gitOut(const std::string& dir, std::vector<std::string> args) const {
    harbinet::base::Command cmd{.program = "git", .args = harbinet::git::HardenedGitArgs()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = env;
    cmd.dir = dir;
    auto out = harbinet::base::run_process(Context::background(), cmd);
    if (!out.ok()) return std::nullopt;
    return out.stdout_data;
  }
};

// Built on the first call, which both benchmarks make before their timed loop, so the setup is not
// measured. They share one remote, and the directory is removed at program exit.
Playground& playground() {
  static Playground p;
  return p;
}

// A new file name per round, such as change-7.txt for i = 7, gives each commit something to
// record.
void writeChange(const std::string& dir, int i) {
  std::ofstream(dir + "/change-" + std::to_string(i) + ".txt") << "change " << i << "\n";
}

void BM_ManagerRound(benchmark::State& state) {
  Playground& p = playground();
  if (!p.ok) {
    state.SkipWithError("setting up the repositories failed");
    return;
  }
  harbinet::git::Manager m{.BaseDir = p.base, .BranchPrefix = "runner/"};
  Context ctx = Context::background();
  // The first call clones; the rounds measured reuse the checkout, as cards do.
  if (auto dir = m.CloneOrOpen(ctx, p.remote, "managed"); !dir) {
    state.SkipWithError(dir.error().message().c_str());
    return;
  }
  int i = 0;
  // Each failure breaks out at once, because the later steps dereference dir and a partial round
  // would distort the mean.
  for (auto _ : state) {
    ++i;
    auto dir = m.CloneOrOpen(ctx, p.remote, "managed");
    if (!dir) {
      state.SkipWithError(dir.error().message().c_str());
      break;
    }
    auto branch = m.CreateBranch(ctx, *dir, "card-" + std::to_string(i), "main");
    if (!branch) {
      state.SkipWithError(branch.error().message().c_str());
      break;
    }
    writeChange(*dir, i);
    if (auto st = m.CommitAll(ctx, *dir, "change " + std::to_string(i)); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    if (auto st = m.Push(ctx, *dir); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

// The git commands the manager's round runs, in its order, without the manager.
void BM_DirectRound(benchmark::State& state) {
  Playground& p = playground();
  if (!p.ok) {
    state.SkipWithError("setting up the repositories failed");
    return;
  }
  std::string dir = p.base + "/direct";
  // Cloning before the loop means that the timed rounds only reuse the checkout, like those of the
  // manager. The target path is absolute, so the empty working directory does not matter.
  if (!fs::exists(dir) && !p.git("", {"clone", "--", p.remote, dir})) {
    state.SkipWithError("clone failed");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    ++i;
    // Both benchmarks push to the same remote; this prefix differs from the manager's runner/.
    std::string branch = "direct/card-" + std::to_string(i);
    // The previous round left its own card branch checked out, so main is checked out and reset
    // first; otherwise card-2 would be built on top of card-1's commit. The ls-remote call finds
    // no such branch yet but still exits with 0, so the chain goes on.
    bool ok = p.git(dir, {"rev-parse", "--git-dir"}) &&
              p.git(dir, {"fetch", "--prune", "--", "origin"}) &&
              p.git(dir, {"fetch", "--", "origin", "refs/heads/main"}) &&
              p.git(dir, {"checkout", "main", "--"}) &&
              p.git(dir, {"rev-list", "--count", "origin/main..main", "--"}) &&
              p.git(dir, {"reset", "--hard", "origin/main", "--"}) &&
              p.git(dir, {"checkout", "-b", branch}) &&
              p.git(dir, {"ls-remote", "--heads", "--", "origin", "refs/heads/" + branch});
    writeChange(dir, i);
    ok = ok && p.git(dir, {"status", "--porcelain"}) && p.git(dir, {"add", "-A"}) &&
         p.git(dir, {"commit", "-m", "change " + std::to_string(i)}) &&
         p.git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}) &&
         p.git(dir,
               {"push", "-u", "--", "origin", "refs/heads/" + branch + ":refs/heads/" + branch});
    if (!ok) {
      state.SkipWithError("a git command failed");
      break;
    }
  }
}

// Real time is used because the work happens in child processes, which this process's CPU time
// would miss. The fixed count avoids trial runs: i restarts at 1 on each call, and git checkout -b
// refuses a branch that already exists.
BENCHMARK(BM_ManagerRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_DirectRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the time per iteration of each successful run and skips aggregates such as means over
  // repetitions. The key is the bare function name, without the suffixes for iterations and real
  // time, so that printRatio can find it; a later run of the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints nothing when either time is missing, as after a failed run or a filter that left one
  // out. For example, 220 ms against 200 ms prints 1.10x.
  void printRatio() const {
    auto managed = times_.find("BM_ManagerRound");
    auto direct = times_.find("BM_DirectRound");
    if (managed == times_.end() || direct == times_.end() || direct->second <= 0) return;
    std::printf(
        "manager / direct git for clone-or-reuse + branch + commit + push: %.2fx "
        "(%.1f ms vs %.1f ms; goal < 1.15x)\n",
        managed->second / direct->second, managed->second, direct->second);
  }

 private:
  // Milliseconds per round, the unit both benchmarks are registered with.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The manager logs each step at Info; the lines are written, as in service, but not shown.
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  harbinet::log::setLogger(
      harbinet::telemetry::Logger(std::make_shared<harbinet::telemetry::TextHandler>(
          harbinet::telemetry::LogWriter::toFd(devNull), harbinet::telemetry::Level::Info)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
