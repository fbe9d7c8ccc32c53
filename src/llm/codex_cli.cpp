// One headless codex session: schema file, per-run home, key check, argument list,
// environment, the process with its stream read as it arrives, and the result.
#include "llm/codex_cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/environ.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "llm/arg_limits.h"
#include "llm/claude_cli.h"
#include "llm/codex_config.h"
#include "llm/codex_home.h"
#include "llm/codex_stream.h"
#include "llm/codex_usage.h"
#include "llm/private_dir.h"
#include "telemetry/logger.h"

namespace harbinet::llm {

namespace {

constexpr std::string_view kAPIKeyVar = "CODEX_API_KEY";
constexpr std::string_view kHomeVar = "CODEX_HOME";
constexpr std::chrono::milliseconds kTermGrace{3000};

// A file removed when the object goes.
class TempFile {
 public:
  // An empty path means there is no file to remove, which is the state of a default or moved-from
  // object.
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // The source is emptied explicitly, because a plain string move leaves its content unspecified
  // and its destructor could then unlink the file the new object owns.
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  // After the swap the right-hand object holds the path this one had, so a file owned before the
  // assignment is removed when that object goes.
  TempFile& operator=(TempFile&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes the schema to <temporary directory>/codex-schema-<random>.json (0600).
base::Result<TempFile> writeSchemaFile(std::string_view schema) {
  std::string pattern = base::join(tempDirectory(), "codex-schema-XXXXXX.json");
  // mkstemps replaces the X's in place, so pattern then holds the real name. The 5 is the length
  // of the ".json" suffix, and the X's must stand directly before it.
  int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) return base::fail(base::os_error("create", pattern, errno));
  // Owned from here on, so the error returns below also remove the half-written file.
  TempFile file(pattern);
  // write may take fewer bytes than it was offered, so each pass drops what was taken and offers
  // the rest. A call interrupted by a signal is repeated.
  while (!schema.empty()) {
    ssize_t n = write(fd, schema.data(), schema.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return base::fail(base::os_error("write", pattern, err));
    }
    schema.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return base::fail(base::os_error("close", pattern, errno));
  return file;
}

std::string extra(const Options& opts, const std::string& key) {
  auto it = opts.Extra.find(key);
  return it == opts.Extra.end() ? "" : it->second;
}

std::string runnerVariable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

std::string stderrText(const base::ProcessOutcome& out) {
  if (!out.stderr_truncated) return out.stderr_tail;
  return "[stderr truncated to " + std::to_string(base::kStderrTailLimit) + " bytes]\n" +
         out.stderr_tail;
}

// The text after the code of a failed exit: the stream's reason when it gave one (codex
// writes only warnings to standard error), else the standard-error tail (a refused command
// line, a resume that found no conversation).
std::string exitDetail(const base::ProcessOutcome& out, const CodexStreamSummary& s) {
  if (!s.FailureText.empty()) {
    return std::string(base::truncate_bytes(s.FailureText, base::kStderrTailLimit));
  }
  return stderrText(out);
}

// Names argument i for the size check's error. argv includes the program at index 0, and the
// prompt is recognised by being last, the place buildCodexArgs gives it. In {"codex", "exec",
// "--json", "--model", "m", ...}, index 4 becomes "--model value" and index 1 becomes "argument
// 1".
std::string argumentName(const std::vector<std::string>& argv, size_t i) {
  if (i + 1 == argv.size()) return "prompt";
  if (i > 0 && argv[i - 1].starts_with("--")) return argv[i - 1] + " value";
  return "argument " + std::to_string(i);
}

// Tests syntax only: a bare 42 passes, blank text does not, and the schema is not consulted.
bool validJSON(std::string_view text) {
  return !base::trim_space(text).empty() && base::json::decode<base::json::Value>(text).has_value();
}

std::string joinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// Logs the run and packs the result. It also serves runs refused before codex started, so those
// log a completion with a zero duration. An error is set both in the result and beside it, unlike
// the early returns of Execute, which carry an error and no result.
Execution finish(Result r) {
  log::info("codex exec completed",
            {{"duration", std::chrono::round<std::chrono::seconds>(r.Duration)},
             {"exit_code", r.ExitCode},
             {"output_len", r.Output.size()},
             {"tokens_in", r.InputTokens},
             {"tokens_out", r.OutputTokens},
             {"session_id", r.SessionID}});
  Execution out;
  // The error is copied before the next line moves r away.
  if (r.Error) out.error.emplace(*r.Error);
  out.result.emplace(std::move(r));
  return out;
}

base::Result<std::string> stateDirOf(const std::string& configured) {
  if (!configured.empty()) return configured;
  return defaultCodexStateDir();
}

}  // namespace

Capabilities CodexCLI::Capabilities() const {
  return {.StructuredOutput = true,
          .CostUSD = false,
          .Tokens = true,
          .SessionResume = true,
          .NativeMCP = true,
          .AutoCommits = false,
          .BudgetCap = false};
}

std::vector<std::string> buildCodexArgs(std::string_view prompt, const Options& opts) {
  const bool resume = !opts.ResumeSessionID.empty();
  std::vector<std::string> args = {"exec"};
  if (resume) args.insert(args.end(), {"resume", opts.ResumeSessionID});
  args.emplace_back("--json");
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.WorkingDir.empty() && !resume) args.insert(args.end(), {"--cd", opts.WorkingDir});
  args.emplace_back("--skip-git-repo-check");
  // The schema reaches codex as a file path only. Execute puts the path of its temporary file
  // under this key, and a caller may supply a path of its own instead.
  if (auto it = opts.Extra.find("output_schema_path");
      it != opts.Extra.end() && !it->second.empty()) {
    args.insert(args.end(), {"--output-schema", it->second});
  }
  // Bypassing is tested first, so it applies to new and resumed runs alike; the two branches below
  // differ only in how they spell the same sandbox.
  if (opts.DangerouslySkipPermissions) {
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else if (resume) {
    // The inner quotes belong to the argument: the value is a TOML string and no shell strips
    // them.
    args.insert(args.end(), {"-c", "sandbox_mode=\"workspace-write\""});
  } else {
    args.insert(args.end(), {"--sandbox", "workspace-write"});
  }
  args.insert(args.end(), {"--disable", "unbounded_connection_retries"});
  if (prompt.starts_with('-')) args.emplace_back("--");
  // The prompt must stay last, since argumentName finds it by position. With model "m" and prompt
  // "-x" a new run gets: exec --json --model m --skip-git-repo-check --sandbox workspace-write
  // --disable unbounded_connection_retries -- -x.
  args.emplace_back(prompt);
  return args;
}

std::vector<std::string> codexEnvironment(std::vector<std::string> inherited,
                                          std::string_view apiKey, std::string_view home) {
  auto replace = [&inherited](std::string_view name, std::string_view value) {
    // The "=" is part of the prefix so that replacing CODEX_HOME leaves a variable such as
    // CODEX_HOME_OLD alone. Every earlier entry of the name goes before the new one is added, so
    // no duplicate can win over it.
    const std::string prefix = std::string(name) + "=";
    std::erase_if(inherited, [&](const std::string& kv) { return kv.starts_with(prefix); });
    inherited.push_back(prefix + std::string(value));
  };
  if (!apiKey.empty()) replace(kAPIKeyVar, apiKey);
  if (!home.empty()) replace(kHomeVar, home);
  return inherited;
}

base::Status checkCodexAPIKey(std::string_view optionsKey, std::span<const std::string> env,
                              std::string_view operatorHome) {
  // A key in the options settles the matter before any file is read, so an unreadable or malformed
  // config.toml is not reported in that case.
  if (!optionsKey.empty()) return {};
  const std::string configPath = base::join(operatorHome, "config.toml");
  std::string configText;
  if (!operatorHome.empty()) {
    auto text = base::read_file(configPath, 4 << 20);
    if (text) {
      configText = std::move(*text);
    } else if (!base::is_not_exist(text.error())) {
      return base::fail(base::wrap("codex: read " + configPath, text.error()));
    }
  }
  auto provider = codexModelProvider(configText);
  if (!provider) return base::fail(base::wrap("codex: read " + configPath, provider.error()));
  // A declared provider is judged by its own variable alone. With env_key "CORP_KEY" unset, the
  // check fails even when CODEX_API_KEY is set. A variable set to an empty value counts as unset.
  if (provider->declared) {
    if (provider->envKey.empty() || !base::env_lookup(env, provider->envKey).value.empty()) {
      return {};
    }
    return base::fail("codex: no API key: the model provider " + base::quote(provider->name) +
                      " (" + configPath + ") takes it from the environment variable " +
                      provider->envKey + ", which is not set");
  }
  // codex's other built-in providers (local model servers) need no key.
  if (provider->name != "openai") return {};
  if (!base::env_lookup(env, kAPIKeyVar).value.empty()) return {};
  const std::string authPath = base::join(operatorHome, "auth.json");
  if (!operatorHome.empty()) {
    // An auth.json that is missing, unreadable or not a JSON object is not an error of its own; it
    // falls through to the message below, which tells the operator how to get a key.
    if (auto text = base::read_file(authPath, 1 << 20)) {
      if (auto auth = base::json::decode<base::json::Value>(*text); auth && auth->is_object()) {
        const auto key = auth->find("OPENAI_API_KEY");
        // The type is tested before the value is read, since the entry may be null. A file with a
        // null key and a non-empty "tokens" object still passes, as a login.
        const bool hasKey =
            key != auth->end() && key->is_string() && !key->get<std::string>().empty();
        const auto tokens = auth->find("tokens");
        const bool loggedIn = tokens != auth->end() && tokens->is_object() && !tokens->empty();
        if (hasKey || loggedIn) return {};
      }
    }
  }
  return base::fail(
      "codex: no API key: set CODEX_API_KEY in the runner's environment, or log in with "
      "`codex login` (it writes " +
      (operatorHome.empty() ? std::string("auth.json in the codex home") : authPath) + ")");
}

base::Status CodexCLI::CheckAPIKey(const Options& opts) const {
  return checkCodexAPIKey(extra(opts, "codex_api_key"), base::current_environ(),
                          operatorCodexHome(runnerVariable(kHomeVar)));
}

Execution CodexCLI::Execute(const base::Context& ctx, std::string_view prompt,
                            const Options& opts) const {
  // A copy, because the path of the schema file is added to the options below and the caller's are
  // const.
  Options run = opts;
  TempFile schema;  // removed on every way out of this call
  // A path supplied by the caller wins, and then no file is written.
  if (!run.OutputSchema.empty() && extra(run, "output_schema_path").empty()) {
    auto file = writeSchemaFile(run.OutputSchema);
    if (!file) return {std::nullopt, base::wrap("codex: materialize output schema", file.error())};
    schema = std::move(*file);
    run.Extra["output_schema_path"] = schema.path();
  }

  const std::string operatorHome = operatorCodexHome(runnerVariable(kHomeVar));
  // A failure is kept rather than returned here. It ends the run only when a per-run home is
  // needed; otherwise the run goes on without the token book.
  auto stateDir = stateDirOf(StateDir);
  std::optional<CodexHome> home;  // removed on every way out after the schema file
  // Both are needed for a home of its own. With either one empty, codex gets the inherited
  // CODEX_HOME and the operator's configuration as it stands.
  if (!run.MCPConfigPath.empty() && !run.AllowedTools.empty()) {
    if (!stateDir)
      return {std::nullopt, base::wrap("codex: mcp-config materialize", stateDir.error())};
    auto made = codexMCPHome(run.MCPConfigPath, run.AllowedTools,
                             {.stateDir = *stateDir,
                              .operatorHome = operatorHome,
                              .approveTools = !run.DangerouslySkipPermissions});
    if (!made) return {std::nullopt, base::wrap("codex: mcp-config materialize", made.error())};
    home.emplace(std::move(*made));
  }

  const std::string apiKey = extra(run, "codex_api_key");
  base::Command cmd{
      .program = CodexBin.empty() ? "codex" : CodexBin,
      .args = buildCodexArgs(prompt, run),
      .env = codexEnvironment(base::current_environ(), apiKey, home ? home->path() : ""),
      .dir = run.WorkingDir};
  log::info("codex exec starting", {{"model", run.Model},
                                    {"working_dir", run.WorkingDir},
                                    {"codex_home", home ? home->path() : operatorHome}});

  // Checked against the environment codex will get, but against the operator's home rather than
  // the per-run one, whose config.toml and login link derive from it.
  if (auto st = checkCodexAPIKey(apiKey, *cmd.env, operatorHome); !st) {
    return finish(Result{.Error = st.error()});
  }
  std::vector<std::string> argv = {cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  // The sizes are checked before the launch so that the error can name the argument at fault, for
  // example "prompt".
  if (auto st = checkArgumentSizes(argv, *cmd.env, [&](size_t i) { return argumentName(argv, i); });
      !st) {
    return finish(Result{.Error = base::wrap("failed to run codex", st.error())});
  }

  CodexStreamParser parser;
  // The callback holds a reference, so parser must outlive run_process, and Finish may be called
  // only after it returns.
  cmd.on_line = [&parser](std::string_view line) { parser.Line(line); };
  cmd.max_line = kMaxStreamLine;
  // Once codex has exited, what it left in its group (an MCP server, the native program
  // behind the Node wrapper) is of no use.
  cmd.end_group_on_exit = true;
  // On cancellation SIGTERM first: the Node wrapper passes it on and the native program
  // stops at once, ending the commands it runs in sessions of their own; SIGKILL follows.
  cmd.term_grace = kTermGrace;
  const auto start = std::chrono::steady_clock::now();
  base::ProcessOutcome out = base::run_process(ctx, cmd);
  const base::Duration elapsed = std::chrono::steady_clock::now() - start;

  CodexStreamSummary s = std::move(parser).Finish();
  if (out.lines_cut > 0) {
    log::warn("codex output lines longer than the limit were skipped",
              {{"lines", out.lines_cut}, {"limit_bytes", kMaxStreamLine}});
  }
  Result result{.Output = s.Output, .Duration = elapsed, .SessionID = s.ThreadID};
  // A resumed run that ended before codex named its conversation still reports the ID it was
  // given, so the caller can resume it again.
  if (result.SessionID.empty()) result.SessionID = run.ResumeSessionID;
  if (s.Usage) {
    std::optional<CodexUsage> before;
    std::optional<CodexUsageBook> book;
    if (stateDir) book.emplace(base::join(*stateDir, "usage"));
    // The earlier totals are read before Record stores the new ones under what may be the same ID.
    // Read afterwards, they would equal this run's totals and leave nothing to count.
    if (book && !run.ResumeSessionID.empty()) before = book->Last(run.ResumeSessionID);
    applyCodexUsage(*s.Usage, before, result);
    if (book && !result.SessionID.empty()) {
      // The book gets codex's own totals, not this run's share. If the conversation stood at 1000
      // input tokens and codex now reports 1500, this run used 500, and 1500 is kept for the next
      // resume. A failed write costs only a warning.
      if (auto st = book->Record(result.SessionID, *s.Usage); !st) {
        log::warn("codex token totals not kept; a resumed run will count them again",
                  {{"error", st.error()}});
      }
    }
  }
  // Depends on the schema text, so a caller who passes only a schema path gets the answer in
  // Output alone. The failure branches below clear the field again.
  if (!run.OutputSchema.empty() && validJSON(result.Output))
    result.StructuredOutput = result.Output;

  if (out.error) {
    // Two cases have no usable exit code: the program never started, or waiting for it failed,
    // which shows as an exit with a negative code. Both report the process error itself. Otherwise
    // the message is built from the code and the detail, such as "codex exited with code 2: " and
    // the end of standard error.
    const bool started = out.how != base::Termination::kNotStarted;
    const bool waitFailed = out.how == base::Termination::kExited && out.exit_code < 0;
    if (!started || waitFailed) {
      result.Error = base::wrap("failed to run codex", *out.error);
    } else {
      result.ExitCode = out.exit_code;
      result.Error = base::Error::withCause(
          "codex exited with code " + std::to_string(out.exit_code) + ": " + exitDetail(out, s),
          *out.error);
    }
    // Output stays for diagnosis, but text from a failed run must not pass for a structured
    // answer.
    result.StructuredOutput.clear();
  } else if (!s.Rejections.empty() && !s.Changed) {
    // Reached only when the process itself reported no error. A run that changed something despite
    // some refusals stays a success.
    result.Error = base::Error(
        "codex changed nothing: it refused what the agent tried without "
        "approval: " +
        joinReasons(s.Rejections));
    result.StructuredOutput.clear();
  }
  return finish(std::move(result));
}

}  // namespace harbinet::llm
