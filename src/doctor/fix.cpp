// Writing the MCP configuration for -doctor -fix.
#include "doctor/fix.h"

#include "base/paths.h"
#include "config/config.h"
#include "doctor/checks.h"
#include "llm/mcp_config.h"
#include "tui/mcp_file.h"

namespace harbinet::doctor {
namespace {

using tui::CheckState;

// Repairs a missing MCP configuration by writing a new one that starts the server through uvx. The
// repair first runs the ordinary check on the configured path and goes on only when that check did
// not pass and the path is empty or names the example file. Credentials and then uvx are tested
// before the write, and a refusal travels back as advice in the check and a note for the operator.
// The version pin comes from the old configuration, and the new file is checked again once
// written.
constexpr std::string_view kPackage = "harbinet-mcp";

// An empty result means the path has no directory part; callers turn it into "." or a bare file
// name. "conf/a.json" gives "conf", while "/a.json" needs its own case because a substring of
// length 0 would lose the root.
std::string dirOf(std::string_view path) {
  const std::string cleaned = base::clean(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// Only the last path component is compared, so the example file is recognised in whatever
// directory it lies.
bool isExample(std::string_view path) {
  size_t slash = path.rfind('/');
  return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == kMCPExampleName;
}

// The version in "harbinet-mcp@1.2.3" or "harbinet-mcp==1.2.3"; "" otherwise.
std::string versionIn(std::string_view arg) {
  for (std::string_view sep : {"@", "=="}) {
    const std::string prefix = std::string(kPackage) + std::string(sep);
    // The length test rejects a bare "harbinet-mcp@", which names no version. For
    // "harbinet-mcp==1.2.3" the 14-character prefix is cut and "1.2.3" remains.
    if (arg.starts_with(prefix) && arg.size() > prefix.size()) {
      std::string_view v = arg.substr(prefix.size());
      // A version is a plain token; anything that could smuggle another argument is ignored.
      if (v.find_first_of(" \t\n;&|$`'\"") != std::string_view::npos) return "";
      return std::string(v);
    }
  }
  return "";
}

// Needs a non-empty list, since it reads the front element; mcpLaunchArgs returns exactly one
// argument on each path. An argument other than the bare package name counts as pinned.
std::string pinNote(const std::vector<std::string>& args) {
  if (args.front() != kPackage) return " (pinned to " + args.front() + ")";
  return " (it runs the latest harbinet-mcp on every start; pin a version by changing its args "
         "to harbinet-mcp@<version>)";
}

// Loud on purpose: the file holds the agent key, and a file inside a worktree is one
// `git add .` away from being pushed.
std::string worktreeWarning(std::string_view target) {
  // Asked about the directory: the file itself exists by now and is no directory to search.
  const std::string dir = dirOf(target);
  auto root = config::EnclosingWorktree(dir.empty() ? "." : dir);
  // The outer test covers a lookup that gave no result, the inner one a result without a worktree;
  // both must hold a value before the double dereference below.
  if (!root || !*root) return "";
  return " — WARNING: it holds the agent key and lies inside the git worktree " + **root +
         "; add it to .gitignore or move it out of the worktree before committing";
}

}  // namespace

std::vector<std::string> mcpLaunchArgs(std::string_view currentPath) {
  std::vector<std::string> args{std::string(kPackage)};
  if (currentPath.empty()) return args;
  auto server = llm::ReadKeldraMCPServerTemplate(currentPath);
  // A configuration that cannot be read as a template costs only the pin: the launch falls back to
  // the bare package name.
  if (!server) return args;
  for (const std::optional<std::string>& a : server->args) {
    if (!a) continue;
    if (std::string v = versionIn(*a); !v.empty()) return {std::string(kPackage) + "@" + v};
  }
  return args;
}

// WrittenPath is set only after a successful write, and runDoctorFix relies on that to decide
// which file to check. Note stays empty on the first two returns, where no repair was attempted.
fixOutcome fixMCPConfig(const credentials::Credentials& creds, std::string_view workingDir,
                        const std::function<bool()>& uvxAvailable) {
  const std::string current = creds.MCPConfigPath;
  fixOutcome out{.Check = checkMCPConfig(current)};
  if (out.Check.State == CheckState::Passed) return out;
  // A configured path other than the example belongs to the operator, so its check is reported as
  // it stands and nothing is written.
  if (!current.empty() && !isExample(current)) return out;

  std::vector<std::string> missing;
  if (creds.APIKey.empty()) missing.push_back("KELDRA_API_KEY");
  if (creds.Workspace.empty()) missing.push_back("KELDRA_WORKSPACE");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    out.Check.Fix =
        "configure credentials first — run `harbinet-runner` with no arguments and complete the "
        "wizard, then rerun `harbinet-runner -doctor -fix`";
    out.Note = "not written: credentials unresolved (" + names + ")";
    return out;
  }

  // An unset callback counts as uvx being absent; calling an empty std::function would throw.
  if (!uvxAvailable || !uvxAvailable()) {
    out.Check.State = CheckState::Warning;
    out.Check.Detail =
        "cannot write one: `uvx` is not on PATH, so the generated config could not start";
    out.Check.Fix =
        "install uv (https://docs.astral.sh/uv/getting-started/installation/) and rerun "
        "`harbinet-runner -doctor -fix` — or run `harbinet-runner` with no arguments and pick "
        "the checkout option to point at a local mcp-server directory";
    out.Note = "not written: uvx is not on PATH";
    return out;
  }

  // The new file goes beside the example when one is configured, else beside the runner's
  // configuration file, else into the working directory. If the chosen directory is empty, the
  // target is the bare file name, relative to the current directory.
  std::string dir;
  if (!current.empty()) {
    dir = dirOf(current);
  } else if (!creds.ConfigPath.empty()) {
    dir = dirOf(creds.ConfigPath);
  } else {
    dir = std::string(workingDir);
  }
  const std::string target =
      dir.empty() ? std::string(kMCPConfigName) : base::join(dir, kMCPConfigName);
  // The pin is read from the old path, not from the target, which has not been written yet.
  const std::vector<std::string> args = mcpLaunchArgs(current);
  auto st = tui::WriteMCPConfig(target, {.Command = "uvx",
                                         .Args = args,
                                         .APIURL = creds.APIURL,
                                         .APIKey = creds.APIKey,
                                         .AgentEmail = ""});
  // An existing file gets its own branch because the remedy differs: the operator must edit or
  // move it, while other errors are reported with their own message.
  if (!st && base::is(st.error(), tui::ErrMCPConfigExists)) {
    out.Check.Fix = target +
                    " already exists and was left untouched — edit it by hand, or move it aside "
                    "and rerun `harbinet-runner -doctor -fix`";
    out.Note = "not written: " + target + " already exists";
    return out;
  }
  if (!st) {
    out.Check.Fix = "could not write " + target + ": " + firstLine(st.error().message());
    out.Note = "not written: " + firstLine(st.error().message());
    return out;
  }
  // The result of the first check described the old path, so it is replaced by a check of the file
  // just written.
  out.Check = checkMCPConfig(target);
  out.WrittenPath = target;
  out.Note = "wrote " + target + pinNote(args) + worktreeWarning(target);
  return out;
}

}  // namespace harbinet::doctor
