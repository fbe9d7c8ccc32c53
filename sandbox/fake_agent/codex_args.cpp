// Option parsing in the manner of codex's parser (clap), its refusals, and its start-up
// checks.
#include "sandbox/fake_agent/codex_args.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

namespace harbinet::fake_agent {

namespace {

namespace fs = std::filesystem;

// Reads a `codex exec` or `codex exec resume` command line into a CodexArgs and then makes the
// start-up checks against the file system. parseCodexArgs works from a table built once, in which
// each option also says whether the resume form accepts it; its refusals carry status 2.
// checkCodexArgs expects a struct that parsed without refusal, and its refusals carry status 1.
// codexHome is shared with the code that writes conversation files, so that a resumed run searches
// the folder an earlier run wrote to.
struct OptionDef {
  bool takesValue = false;
  bool inResume = true;  // `exec resume` accepts it too
  std::string usage;     // as clap names it in "a value is required for ..."
  std::function<void(CodexArgs&, const std::string&)> set;
};

// Built on the first call and unchanged afterwards, so the references parseCodexArgs takes into it
// stay valid.
const std::map<std::string, OptionDef>& options() {
  static const std::map<std::string, OptionDef> table = [] {
    std::map<std::string, OptionDef> t;
    auto flag = [&t](const std::string& n, bool CodexArgs::*m, bool inResume = true) {
      t[n] = {false, inResume, n, [m](CodexArgs& a, const std::string&) { a.*m = true; }};
    };
    // The same setter is copied under each name, so the long and short spellings cannot drift
    // apart.
    auto value = [&t](std::initializer_list<std::string> names, const std::string& usage,
                      std::function<void(CodexArgs&, const std::string&)> set,
                      bool inResume = true) {
      for (const auto& n : names) t[n] = {true, inResume, usage, set};
    };
    flag("--json", &CodexArgs::json);
    flag("--skip-git-repo-check", &CodexArgs::skipGitRepoCheck);
    flag("--dangerously-bypass-approvals-and-sandbox", &CodexArgs::bypass);
    value({"--model", "-m"}, "--model <MODEL>",
          [](CodexArgs& a, const std::string& v) { a.model = v; });
    value({"--output-schema"}, "--output-schema <FILE>",
          [](CodexArgs& a, const std::string& v) { a.outputSchema = v; });
    value({"--config", "-c"}, "--config <key=value>",
          [](CodexArgs& a, const std::string& v) { a.configs.push_back(v); });
    value({"--enable"}, "--enable <FEATURE>",
          [](CodexArgs& a, const std::string& v) { a.enable.push_back(v); });
    value({"--disable"}, "--disable <FEATURE>",
          [](CodexArgs& a, const std::string& v) { a.disable.push_back(v); });
    // Options of `exec` that `exec resume` refuses.
    value(
        {"--cd", "-C"}, "--cd <DIR>", [](CodexArgs& a, const std::string& v) { a.cd = v; }, false);
    value(
        {"--sandbox", "-s"}, "--sandbox <SANDBOX_MODE>",
        [](CodexArgs& a, const std::string& v) { a.sandbox = v; }, false);
    // The value is taken and dropped. The option still needs its row, or its value would be
    // counted as a prompt.
    value(
        {"--color"}, "--color <COLOR>", [](CodexArgs&, const std::string&) {}, false);
    value(
        {"--add-dir"}, "--add-dir <DIR>", [](CodexArgs&, const std::string&) {}, false);
    return t;
  }();
  return table;
}

// Serves unknown options and surplus positional arguments alike; the tip is added just for those
// that begin with "-".
Refusal unexpected(const std::string& arg) {
  std::string message = "error: unexpected argument '" + arg + "' found";
  if (arg.starts_with("-")) {
    message += "\n\n  tip: to pass '" + arg + "' as a value, use '-- " + arg + "'";
  }
  return {message, 2};
}

// Looks for a ".git" entry in the directory and then in each parent up to the root.
bool insideGitCheckout(fs::path dir) {
  std::error_code ec;
  // A relative path such as "a/b" would shrink to "a" and then to nothing, and the parents of the
  // working directory would not be searched.
  dir = fs::absolute(dir, ec);
  for (; !dir.empty(); dir = dir.parent_path()) {
    // Tests for existence and not for a directory, because in a linked worktree ".git" is a file.
    if (fs::exists(dir / ".git", ec)) return true;
    // The parent of the root is the root itself, so without this the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return false;
}

// Searches the sessions tree at any depth for a file name that starts with "rollout-" and contains
// the id. A part of an id matches as well.
bool sessionKnown(const std::string& home, const std::string& id) {
  std::error_code ec;
  const fs::path sessions = fs::path(home) / "sessions";
  if (!fs::is_directory(sessions, ec)) return false;
  auto it = fs::recursive_directory_iterator(sessions,
                                             fs::directory_options::follow_directory_symlink, ec);
  // Advances with an error code where ++ would throw; an error ends the search, and the session
  // counts as not found.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.find(id) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string codexHome() {
  // An empty CODEX_HOME is treated like an unset one.
  if (const char* h = std::getenv("CODEX_HOME"); h != nullptr && *h != '\0') return h;
  const char* home = std::getenv("HOME");
  return std::string(home == nullptr ? "" : home) + "/.codex";
}

std::optional<Refusal> parseCodexArgs(const std::vector<std::string>& args, CodexArgs& out) {
  if (args.empty() || args[0] != "exec") {
    return Refusal{
        "fake codex: only `codex exec` is scripted; an interactive session would "
        "wait for a terminal",
        2};
  }
  out.exec = true;
  size_t i = 1;
  // Recognised just as the word right after "exec"; in `exec --json resume` it is the prompt.
  if (i < args.size() && args[i] == "resume") {
    out.resume = true;
    ++i;
  }
  std::vector<std::string> positional;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty string are positional, not options.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inlineValue;
    // Splits at the first "=", so `--config=model=x` yields the value "model=x". `-c model=x` gets
    // the same value from the next argument.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto it = options().find(arg);
    // An option that exists for `exec` but not for `exec resume`, such as --cd, gets the same
    // message as an unknown one.
    if (it == options().end() || (out.resume && !it->second.inResume)) return unexpected(args[i]);
    const OptionDef& def = it->second;
    if (!def.takesValue) {
      def.set(out, "");
    } else if (inlineValue) {
      def.set(out, *inlineValue);
    } else if (i + 1 < args.size()) {
      def.set(out, args[++i]);
    } else {
      return Refusal{"error: a value is required for '" + def.usage + "' but none was supplied", 2};
    }
  }
  // `exec` takes a prompt, `exec resume` an id and a prompt. The first one too many is reported:
  // "b" in `exec a b`, which is positional[1].
  const size_t most = out.resume ? 2 : 1;
  if (positional.size() > most) return unexpected(positional[most]);
  size_t next = 0;
  // The id comes first, so a single argument after "resume" is the id and leaves the prompt unset.
  if (out.resume && next < positional.size()) out.resumeID = positional[next++];
  if (next < positional.size()) out.prompt = positional[next];
  // Checked once the loop is done, so the last --sandbox counts and an unknown option is reported
  // first.
  if (!out.sandbox.empty() && out.sandbox != "read-only" && out.sandbox != "workspace-write" &&
      out.sandbox != "danger-full-access") {
    return Refusal{"error: invalid value '" + out.sandbox +
                       "' for '--sandbox <SANDBOX_MODE>'\n  [possible values: read-only, "
                       "workspace-write, danger-full-access]",
                   2};
  }
  for (const std::string& c : out.configs) {
    if (c.find('=') == std::string::npos) {
      return Refusal{"Error: Invalid override (missing '='): " + c, 2};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> checkCodexArgs(const CodexArgs& a) {
  std::error_code ec;
  // Just a home named by CODEX_HOME has to exist; the default under HOME may be absent.
  if (const char* h = std::getenv("CODEX_HOME"); h != nullptr && *h != '\0') {
    if (!fs::exists(h, ec)) {
      return Refusal{std::string("Error finding codex home: CODEX_HOME points to \"") + h +
                     "\", but that path does not exist"};
    }
  }
  if (a.cd && !fs::is_directory(*a.cd, ec)) {
    return Refusal{"Error: No such file or directory (os error 2)"};
  }
  // The search starts at --cd when given, otherwise at the working directory. The check above has
  // made sure that --cd is a directory.
  if (!a.skipGitRepoCheck && !insideGitCheckout(a.cd.value_or(fs::current_path().string()))) {
    return Refusal{"Not inside a trusted directory and --skip-git-repo-check was not specified."};
  }
  if (a.outputSchema) {
    // A relative path is opened from the process's working directory, not from --cd.
    std::ifstream in(*a.outputSchema);
    if (!in) {
      return Refusal{"Failed to read output schema file " + *a.outputSchema +
                     ": No such file or directory (os error 2)"};
    }
    std::stringstream text;
    text << in.rdbuf();
    if (nlohmann::json::parse(text.str(), nullptr, false).is_discarded()) {
      return Refusal{"Output schema file " + *a.outputSchema + " is not valid JSON"};
    }
  }
  // Has to come before the session search: an empty id is contained in every name, so any rollout
  // file would match it.
  if (a.resume && a.resumeID.empty()) {
    return Refusal{"Error: codex exec resume needs a session id or --last"};
  }
  if (!a.prompt) {
    return Refusal{
        "No prompt provided. Either specify one as an argument or pipe the prompt into stdin."};
  }
  if (a.resume && !sessionKnown(codexHome(), a.resumeID)) {
    return Refusal{"Error: thread/resume: thread/resume failed: no rollout found for thread id " +
                   a.resumeID + " (code -32600)"};
  }
  return std::nullopt;
}

}  // namespace harbinet::fake_agent
