// The checks of this machine's programs and directories.
#include "doctor/checks.h"

#include "config/config.h"
#include "config/required_tools.h"

namespace harbinet::doctor {
namespace {

using tui::CheckState;

// Checks the machine the runner works on: the coding agents, git and gh on PATH, and the place of
// the clone directory. Each check starts from a result that is Passed by default and lowers it,
// with a detail and a fix, when something is missing or refused. Programs are reached only through
// the lookPath and run arguments, while checkWorkDir leaves its decision to
// config::ValidateBaseDir.
std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// One agent found is enough to pass: with claude present and codex absent the detail reads "on
// PATH: claude · absent: codex". Names and fixes are gathered for every tool, found or not,
// because the failure text lists them all.
checkResult checkCodingAgents(const LookPathFunc& lookPath, bool rootBypass) {
  std::vector<std::string> found, missing, names, fixes;
  bool claudeFound = false;
  for (const config::requiredTool& tool : config::providerTools()) {
    names.push_back(tool.bin);
    fixes.push_back(tool.fix);
    if (lookPath(tool.bin)) {
      found.push_back(tool.bin);
      claudeFound |= tool.bin == "claude";
    } else {
      missing.push_back(tool.bin);
    }
  }
  checkResult r{.Label = "coding agents"};
  if (found.empty()) {
    r.State = CheckState::Failed;
    r.Detail = "none of " + joinWith(names, ", ") + " resolve on PATH";
    r.Fix = joinWith(fixes, "; or ");
    return r;
  }
  r.Detail = "on PATH: " + joinWith(found, ", ");
  if (!missing.empty()) r.Detail += " · absent: " + joinWith(missing, ", ");
  // This lowers the state even when another agent was found as well, and the text is appended so
  // that the list of agents stays visible.
  if (rootBypass && claudeFound) {
    // The real claude exits at once in this set-up; say so here rather than on every card.
    r.State = CheckState::Warning;
    r.Detail +=
        " · claude refuses bypassed permissions as root and IS_SANDBOX is not set: every "
        "claude run would fail";
    r.Fix = std::string(config::kRootBypassFix);
  }
  return r;
}

checkResult checkGit(const base::Context& ctx, const LookPathFunc& lookPath,
                     const CommandRunner& run) {
  checkResult r{.Label = "git"};
  if (!lookPath("git")) {
    r.State = CheckState::Failed;
    r.Detail = "no `git` binary on PATH";
    r.Fix = "install git (e.g. `brew install git` or your distro's package)";
    return r;
  }
  CommandResult out = run(ctx, "git", {"--version"});
  if (!out.Status) {
    r.State = CheckState::Failed;
    r.Detail = "`git --version` failed: " + firstLine(out.Status.error().message());
    r.Fix = "reinstall git — the binary resolves but will not run";
    return r;
  }
  r.Detail = firstLine(out.Output);
  return r;
}

// No outcome here is Failed, because a runner whose git.forge is gitea does not need gh. The check
// is not told which forge is set, so both fixes mention the exception.
checkResult checkForgeCLI(const base::Context& ctx, const LookPathFunc& lookPath,
                          const CommandRunner& run) {
  checkResult r{.Label = "forge cli"};
  if (!lookPath("gh")) {
    r.State = CheckState::Warning;
    r.Detail = "no `gh` binary on PATH";
    r.Fix = "install the GitHub CLI and run `gh auth login` — not needed if git.forge is gitea";
    return r;
  }
  CommandResult out = run(ctx, "gh", {"auth", "status"});
  if (out.Status) {
    r.Detail = "gh authenticated";
    return r;
  }
  r.State = CheckState::Warning;
  // The reason comes from what gh printed, whereas checkGit quotes the error of the status.
  r.Detail = "gh is installed but not authenticated: " + firstLine(out.Output);
  r.Fix = "run `gh auth login` — not needed if git.forge is gitea";
  return r;
}

checkResult checkWorkDir(std::string_view baseDir) {
  checkResult r{.Label = "work dir"};
  if (auto st = config::ValidateBaseDir(baseDir); !st) {
    r.State = CheckState::Failed;
    r.Detail = st.error().message();
    r.Fix = "point git.base_dir outside any git worktree (e.g. /tmp/harbinet-runner-repos)";
    return r;
  }
  r.Detail = std::string(baseDir) + " (outside any git worktree)";
  return r;
}

}  // namespace harbinet::doctor
