// fake-agent: stands in for `claude` and `codex` in tests and the demo. It logs how
// it was started, refuses what the real program refuses, and plays a scripted scenario.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/fake_agent/claude_args.h"
#include "sandbox/fake_agent/codex_args.h"
#include "sandbox/fake_agent/invocation_log.h"
#include "sandbox/fake_agent/scenario.h"

// Plays the part of `claude` or `codex`, chosen by the name it was started under. main claims a
// run number, describes the start in one record, and parses and checks the arguments for the
// chosen program. It then either refuses or hands the gathered facts to a scenario, whose status
// becomes the exit status. The helpers before it each turn one part of the surroundings into JSON,
// masking secret values before they reach the log. The invocation record is appended before any
// refusal or scenario, so it is there however the run ends.
extern char** environ;

namespace {

using namespace harbinet::fake_agent;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A link or copy named "codex" selects that program by its file name; FAKE_AGENT_AS is consulted
// just when the binary runs under its own name.
std::string programName(const char* argv0) {
  std::string name = fs::path(argv0).filename().string();
  if (name != "fake-agent") return name;
  const char* as = std::getenv("FAKE_AGENT_AS");
  return as != nullptr && *as != '\0' ? as : "claude";
}

Json environment() {
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first "=", since a value may contain more of them.
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    env[name] = maskValue(name, kv.substr(eq + 1));
  }
  return env;
}

std::string octal(mode_t mode) {
  char buf[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 is
  // written as "0600".
  std::snprintf(buf, sizeof buf, "0%03o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// What the run was given on standard input, read without waiting.
void describeStdin(Json& record) {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) {
    record["stdin_type"] = "closed";
    return;
  }
  if (S_ISCHR(st.st_mode)) {
    // Device 1,3 is /dev/null on Linux.
    record["stdin_type"] = st.st_rdev == makedev(1, 3) ? "null device" : "character device";
  } else if (S_ISFIFO(st.st_mode)) {
    record["stdin_type"] = "pipe";
  } else if (S_ISREG(st.st_mode)) {
    record["stdin_type"] = "file";
  } else {
    record["stdin_type"] = "other";
  }
  std::string data;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // A timeout of zero means poll does not wait, so a pipe nobody has written to yet gives an empty
  // text. What is read here is consumed. The size is tested before each read, so the text can end
  // slightly above 65536 bytes.
  while (data.size() < 65536 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  record["stdin"] = data;
}

// The MCP configuration as the run found it: its mode, its directory's mode, and its
// content with secret values masked.
Json describeMcpConfig(const std::string& path) {
  Json d = {{"path", path}};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    d["exists"] = false;
    return d;
  }
  d["exists"] = true;
  d["mode"] = octal(st.st_mode);
  d["owner_uid"] = st.st_uid;
  struct stat dir {};
  // A bare file name has an empty parent path, for which stat fails, and "dir_mode" is then left
  // out.
  if (stat(fs::path(path).parent_path().c_str(), &dir) == 0) d["dir_mode"] = octal(dir.st_mode);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  // Masking works on parsed members, so text that does not parse is logged as null and not as
  // written.
  if (doc.is_discarded()) {
    d["content"] = nullptr;
  } else {
    maskMcpConfig(doc);
    d["content"] = doc;
  }
  return d;
}

// A file as the run found it: its mode and its text.
Json describeFile(const std::string& path) {
  Json d = {{"path", path}};
  struct stat st {};
  d["exists"] = stat(path.c_str(), &st) == 0;
  if (!d["exists"]) return d;
  d["mode"] = octal(st.st_mode);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  d["content"] = text.str();
  return d;
}

// The codex home as the run found it: its mode, its config.toml (secret values masked) and
// where its links point.
Json describeCodexHome(const std::string& home) {
  Json d = {{"path", home}};
  struct stat st {};
  d["exists"] = stat(home.c_str(), &st) == 0;
  if (!d["exists"]) return d;
  d["mode"] = octal(st.st_mode);
  // describeFile returns the text unmasked, so it has to pass through maskToml before it goes into
  // the record. Without a config.toml there is no "content" to mask.
  Json config = describeFile(home + "/config.toml");
  if (config.contains("content")) {
    config["content"] = maskToml(config["content"].get<std::string>());
  }
  d["config_toml"] = config;
  for (const char* link : {"auth.json", "sessions"}) {
    std::error_code ec;
    // Fails for an absent entry and for an ordinary file or directory too, so null means "not a
    // link". The target is given as stored in the link, without a test that it exists.
    fs::path target = fs::read_symlink(fs::path(home) / link, ec);
    d[link] = ec ? Json(nullptr) : Json(target.string());
  }
  return d;
}

// Adds a second record after the invocation one, and returns the status so that main can exit with
// it.
int refuse(const InvocationLog& log, const Refusal& r) {
  std::fprintf(stderr, "%s\n", r.message.c_str());
  log.append({{"event", "refused"}, {"message", r.message}, {"status", r.status}});
  return r.status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = programName(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Answered before the log is opened, so a version query takes no run number and leaves no
  // record.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s\n", program == "codex" ? "codex-cli 0.177.3" : "2.1.347 (Claude Code)");
    return 0;
  }

  // Constructing the log claims the run number, which the facts below need.
  InvocationLog log;
  RunFacts facts{.program = program, .run = log.runNumber(), .args = args};
  Json record = {{"event", "invocation"},
                 {"program", program},
                 {"argv", std::vector<std::string>(argv, argv + argc)},
                 {"cwd", fs::current_path().string()},
                 {"pid", getpid()},
                 {"pgid", getpgrp()},
                 {"env", environment()}};
  describeStdin(record);

  std::optional<Refusal> refusal;
  // Under any other program name neither branch runs: nothing is parsed or refused, and the
  // scenario is chosen from the facts set so far.
  if (program == "claude") {
    ClaudeArgs a;
    refusal = parseClaudeArgs(args, a);
    // The facts are filled even after a refusal, from whatever the parser had stored by then.
    facts.prompt = a.prompt.value_or("");
    facts.resumed = !a.resume.empty();
    facts.resumeID = a.resume;
    facts.model = a.model;
    facts.jsonSchema = a.jsonSchema.has_value();
    facts.mcpConfigured = !a.mcpConfig.empty();
    // The switch outranks a mode given beside it.
    facts.permissionMode = a.skipPermissions ? "bypassPermissions" : a.permissionMode;
    if (a.prompt) record["prompt"] = *a.prompt;
    record["mcp_configs"] = Json::array();
    // Described before the checks, so the log shows the file that a refusal may be about.
    for (const std::string& path : a.mcpConfig) {
      record["mcp_configs"].push_back(describeMcpConfig(path));
    }
    // The checks run just on a command line that parsed, and so cannot replace the parser's
    // refusal.
    if (!refusal) refusal = checkClaudeArgs(a);
  } else if (program == "codex") {
    CodexArgs a;
    refusal = parseCodexArgs(args, a);
    facts.prompt = a.prompt.value_or("");
    facts.resumed = a.resume;
    facts.resumeID = a.resumeID;
    facts.model = a.model;
    facts.jsonSchema = a.outputSchema.has_value();
    facts.permissionMode = a.bypass ? "bypass" : a.sandbox;
    if (a.prompt) record["prompt"] = *a.prompt;
    if (a.outputSchema) record["output_schema"] = describeFile(*a.outputSchema);
    record["codex_home"] = describeCodexHome(codexHome());
    if (!refusal) refusal = checkCodexArgs(a);
  }
  log.append(record);
  if (refusal) return refuse(log, *refusal);

  std::string error;
  nlohmann::ordered_json scenario = selectScenario(facts, error);
  // A null scenario means that none could be selected. Status 99 keeps this apart from the
  // refusals above, which use 1 and 2.
  if (scenario.is_null()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    log.append({{"event", "refused"}, {"message", error}, {"status", 99}});
    return 99;
  }
  int status = playScenario(scenario, facts, log);
  // Reached just when playScenario returns, so a run killed during its scenario has no exit
  // record.
  log.append({{"event", "exit"}, {"status", status}});
  return status;
}
