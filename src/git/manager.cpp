// The manager's command runner, its checks of directories and refs, and the read-only
// queries (current branch, status, commit counts).
#include "git/manager.h"

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "git/count.h"
#include "git/env.h"
#include "git/repo_config.h"
#include "git/url_mask.h"
#include "telemetry/logger.h"

namespace harbinet::git {

const base::Error ErrNoChanges("no changes to commit");

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

struct ChildRun {
  std::string_view dir{};
  std::string_view stdinData{};
  bool withStdin = false;
  std::string_view program{};
  std::vector<std::string> args{};
};

base::Result<std::string> runChild(const base::Context& ctx, const ChildRun& r,
                                   std::vector<std::string> env) {
  // gh runs git in the checkout too: both must find no program named in its configuration.
  if (r.program == "git" || r.program == "gh") {
    if (auto st = ScrubRepoConfig(ctx, r.dir, env); !st) return base::fail(st.error());
  }
  std::vector<std::string> shown;
  shown.reserve(r.args.size());
  for (const auto& a : r.args) shown.push_back(MaskURLUserInfo(a));
  if (r.withStdin) {
    log::debug(
        "exec+stdin",
        {{"cmd", r.program}, {"args", shown}, {"dir", r.dir}, {"stdin_len", r.stdinData.size()}});
  } else {
    log::debug("exec", {{"cmd", r.program}, {"args", shown}, {"dir", r.dir}});
  }
  base::Command cmd{.program = std::string(r.program)};
  if (r.program == "git") cmd.args = HardenedGitArgs();
  cmd.args.insert(cmd.args.end(), r.args.begin(), r.args.end());
  cmd.env = std::move(env);
  cmd.dir = std::string(r.dir);
  cmd.stdin_data = std::string(r.stdinData);
  base::ProcessOutcome out = base::run_process(ctx, cmd);
  if (out.error) {
    std::string said = MaskURLUserInfo(out.stderr_tail);
    std::string text = std::string(r.program) + " " + joinArgs(shown) + ": " +
                       out.error->message() + "\nstderr: " + said;
    // What the program said travels apart from the text, which also holds the arguments.
    base::Error detail = base::Error::of(
        CommandOutput{.Program = std::string(r.program), .Stderr = std::move(said)});
    return base::fail(
        base::Error::withCause(std::move(text), base::join({*out.error, std::move(detail)})));
  }
  return std::move(out.stdout_data);
}

bool isBelow(std::string_view dir, std::string_view base) {
  if (base == "/") return dir.size() > 1 && dir.front() == '/';
  return dir.size() > base.size() + 1 && dir.starts_with(base) && dir[base.size()] == '/';
}

}  // namespace

std::string Manager::remote() const { return DefaultRemote.empty() ? "origin" : DefaultRemote; }

std::string Manager::PrefixedBranch(std::string_view name) const {
  if (BranchPrefix.empty() || name.starts_with(BranchPrefix)) return std::string(name);
  return BranchPrefix + std::string(name);
}

std::vector<std::string> Manager::subprocessEnv() const { return HardenedEnv(BaseDir, RoleToken); }

base::Result<std::string> Manager::Run(const base::Context& ctx, std::string_view dir,
                                       std::string_view program,
                                       std::vector<std::string> args) const {
  return runChild(ctx, {.dir = dir, .program = program, .args = std::move(args)}, subprocessEnv());
}

base::Result<std::string> Manager::RunWithStdin(const base::Context& ctx, std::string_view dir,
                                                std::string_view stdinData,
                                                std::string_view program,
                                                std::vector<std::string> args) const {
  return runChild(ctx,
                  {.dir = dir,
                   .stdinData = stdinData,
                   .withStdin = true,
                   .program = program,
                   .args = std::move(args)},
                  subprocessEnv());
}

base::Result<std::string> Manager::git(const base::Context& ctx, std::string_view dir,
                                       std::vector<std::string> args) const {
  return Run(ctx, dir, "git", std::move(args));
}

base::Status Manager::checkRepoDir(std::string_view repoDir) const {
  auto base = base::resolve_existing_prefix(BaseDir);
  if (!base) return base::fail(base::wrap("resolving git base directory", base.error()));
  auto dir = base::resolve_existing_prefix(repoDir);
  if (!dir) return base::fail(base::wrap("resolving repository directory", dir.error()));
  if (!isBelow(*dir, *base)) {
    return base::fail("repository directory " + base::quote(repoDir) + " resolves to " +
                      base::quote(*dir) + ", outside the git base directory " + base::quote(*base));
  }
  return {};
}

base::Status Manager::checkRef(const base::Context& ctx, std::string_view ref) const {
  std::string why;
  if (ref.empty()) {
    why = "empty";
  } else if (ref.front() == '-') {
    why = "begins with \"-\"";
  } else if (ref.find('\0') != std::string_view::npos) {
    why = "holds a NUL byte";
  } else if (ref.find("@{") != std::string_view::npos) {
    // check-ref-format --branch would expand "@{-1}" to another branch's name.
    why = "holds \"@{\"";
  }
  if (!why.empty()) return base::fail("invalid ref " + base::quote(ref) + ": " + why);
  // Run outside any repository: the check is about the name alone.
  auto out = git(ctx, "/", {"check-ref-format", "--branch", std::string(ref)});
  if (!out) return base::fail(base::wrap("invalid ref " + base::quote(ref), out.error()));
  if (base::trim_space(*out) != ref) {
    return base::fail("invalid ref " + base::quote(ref) + ": git reads it as " +
                      base::quote(base::trim_space(*out)));
  }
  return {};
}

base::Result<std::string> Manager::currentBranch(const base::Context& ctx,
                                                 std::string_view repoDir) const {
  auto out = git(ctx, repoDir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return base::fail(base::wrap("getting current branch", out.error()));
  return std::string(base::trim_space(*out));
}

base::Result<std::string> Manager::CurrentBranch(const base::Context& ctx,
                                                 std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  return currentBranch(ctx, repoDir);
}

base::Result<std::string> Manager::HeadCommit(const base::Context& ctx,
                                             std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  auto out = git(ctx, repoDir, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!out) return base::fail(base::wrap("reading HEAD", out.error()));
  return std::string(base::trim_space(*out));
}

base::Result<bool> Manager::hasChanges(const base::Context& ctx, std::string_view repoDir) const {
  auto out = git(ctx, repoDir, {"status", "--porcelain"});
  if (!out) return base::fail(base::wrap("checking status", out.error()));
  return !base::trim_space(*out).empty();
}

base::Result<bool> Manager::HasChanges(const base::Context& ctx, std::string_view repoDir) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  return hasChanges(ctx, repoDir);
}

base::Result<int> Manager::commitsAhead(const base::Context& ctx, std::string_view repoDir,
                                        std::string_view baseRef) const {
  auto out =
      git(ctx, repoDir,
          {"rev-list", "--count", "--end-of-options", std::string(baseRef) + "..HEAD", "--"});
  if (!out) {
    // A missing base is not an error here, but a cancelled count is no count of zero.
    if (base::is_canceled(out.error())) return base::fail(out.error());
    return 0;
  }
  std::string_view text = base::trim_space(*out);
  if (text.empty()) return 0;
  std::optional<int> n = ParseCount(text);
  if (!n) {
    return base::fail(
        base::wrap("parsing rev-list count " + base::quote(text),
                   base::Error("strconv.Atoi: parsing " + base::quote(text) + ": invalid syntax")));
  }
  return *n;
}

base::Result<int> Manager::CommitsAhead(const base::Context& ctx, std::string_view repoDir,
                                        std::string_view baseRef) const {
  if (auto st = checkRepoDir(repoDir); !st) return base::fail(st.error());
  if (auto st = checkRef(ctx, baseRef); !st) return base::fail(st.error());
  return commitsAhead(ctx, repoDir, baseRef);
}

base::Result<int> Manager::CommitsAheadOfRemoteDefault(const base::Context& ctx,
                                                       std::string_view repoDir,
                                                       std::string_view defaultBranch) const {
  // The branch alone first: "origin/-x" or "origin/HEAD" would pass as a whole.
  if (auto st = checkRef(ctx, defaultBranch); !st) return base::fail(st.error());
  return CommitsAhead(ctx, repoDir, remote() + "/" + std::string(defaultBranch));
}

}  // namespace harbinet::git
