// Choosing and playing a scenario: stream lines, file edits, standard-error volume, sleeps,
// processes left behind, and the exit status.
#include "sandbox/fake_agent/scenario.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/fake_agent/codex_lines.h"

// Turns a JSON scenario into one run of the fake agent. selectScenario picks the scenario, and
// playScenario hands its steps to a Player, which prints lines built by ClaudeLines or CodexLines,
// or itself writes files, starts processes, sleeps or exits. ClaudeLines carries ids, counts and
// the last text from step to step, so the order of steps shapes later lines. Output goes straight
// to the file descriptors, unbuffered, so what was printed before a sleep or an exit has already
// left the process.
extern char** environ;

namespace harbinet::fake_agent {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// write may take only part of the data: if it accepts 4 of 10 bytes, the loop goes round again
// with the other 6. An interrupted call is retried; another failure ends the whole process here,
// so callers have no error to check.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(141);  // the reader went away
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view line, bool newline = true) {
  std::string out(line);
  if (newline) out += '\n';
  writeAll(STDOUT_FILENO, out);
}

void emitJson(const Json& value) {
  // The dump is compact, so a value takes one line, and bytes that are not valid UTF-8 become
  // replacement characters instead of making dump throw.
  emit(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Conditions are joined by "and": the first key that fails decides, and an empty object holds for
// every run. {"run": 2, "resume": true} needs run number 2 and a resumed session.
bool matches(const Json& when, const RunFacts& f) {
  if (!when.is_object()) return true;
  for (const auto& [key, want] : when.items()) {
    if (key == "run") {
      if (!want.is_number_integer() || want.get<int>() != f.run) return false;
    } else if (key == "program") {
      if (want != f.program) return false;
    } else if (key == "prompt_contains") {
      if (!want.is_string() || f.prompt.find(want.get<std::string>()) == std::string::npos) {
        return false;
      }
    } else if (key == "arg") {
      if (std::find(f.args.begin(), f.args.end(), want) == f.args.end()) return false;
    } else if (key == "resume") {
      if (want != f.resumed) return false;
    } else if (key == "model") {
      if (want != f.model) return false;
    } else if (key == "file_contains") {
      // The working directory's file holds the text: what an earlier run left on the branch.
      if (!want.is_object()) return false;
      std::ifstream in(fs::current_path() / want.value("path", ""));
      if (!in) return false;
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(want.value("text", "")) == std::string::npos) return false;
    } else {
      return false;  // an unknown condition never holds, so a typo cannot match everything
    }
  }
  return true;
}

Json defaultScenario(const std::string& program) {
  if (program == "codex") {
    return Json::parse(R"({"steps": [{"thread_started": {}}, {"turn_started": {}},
                                     {"codex_message": "ok"}, {"turn_completed": {}}]})");
  }
  return Json::parse(R"({"steps": [{"system_init": {}}, {"assistant": "ok"}, {"result": {}}]})");
}

// Lines in the shapes of Claude Code's stream-json, filled from the run's facts.
class ClaudeLines {
 public:
  ClaudeLines(const RunFacts& f, const Json& scenario) : f_(f) {
    // The order sets the precedence: an id in the scenario wins, then the id being resumed, and
    // only then one made from the run number.
    if (scenario.contains("session_id")) {
      session_ = scenario["session_id"].get<std::string>();
    } else if (f.resumed && !f.resumeID.empty()) {
      session_ = f.resumeID;
    } else {
      char id[64];
      // Run 3 gives an id ending in 000000000003, so the same run number gets the same session id
      // again.
      std::snprintf(id, sizeof id, "5e551011-0000-4000-8000-%012d", f.run);
      session_ = id;
    }
    model_ = f.model.empty() ? "claude-sonnet-4-5-20250929" : f.model;
  }

  Json systemInit(const Json& extra) const {
    Json line = {{"type", "system"},
                 {"subtype", "init"},
                 {"cwd", fs::current_path().string()},
                 {"session_id", session_},
                 {"tools", {"Task", "Bash", "Glob", "Grep", "Read", "Edit", "Write"}},
                 {"mcp_servers", Json::array()},
                 {"model", model_},
                 {"permissionMode", f_.permissionMode.empty() ? "default" : f_.permissionMode},
                 {"apiKeySource", std::getenv("ANTHROPIC_API_KEY") ? "ANTHROPIC_API_KEY" : "none"},
                 {"uuid", uuid()}};
    if (f_.mcpConfigured) {
      line["mcp_servers"].push_back({{"name", "keldra"}, {"status", "connected"}});
    }
    // Merged last, so that the scenario can replace a default field as well as add one.
    merge(line, extra);
    return line;
  }

  Json assistant(Json content) {
    ++turns_;
    Json message = {{"model", model_},
                    {"id", "msg_fake" + std::to_string(++seq_)},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 12}, {"output_tokens", 34}}}};
    return {{"type", "assistant"},
            {"message", std::move(message)},
            {"parent_tool_use_id", nullptr},
            {"session_id", session_},
            {"uuid", uuid()}};
  }

  Json text(const std::string& text) {
    lastText_ = text;
    return assistant(Json::array({{{"type", "text"}, {"text", text}}}));
  }

  Json toolUse(const Json& step) {
    // Tool and message ids draw on one counter: a first text followed by a tool call gives
    // msg_fake1, then toolu_fake2 inside msg_fake3.
    lastTool_ = "toolu_fake" + std::to_string(++seq_);
    return assistant(Json::array({{{"type", "tool_use"},
                                   {"id", lastTool_},
                                   {"name", step.value("name", "Write")},
                                   {"input", step.value("input", Json::object())}}}));
  }

  // Answers the latest tool call, so the step has to come after its tool_use; after two calls in a
  // row, both results would carry the second id.
  Json toolResult(const Json& content) {
    Json block = {{"tool_use_id", lastTool_}, {"type", "tool_result"}, {"content", content}};
    return {{"type", "user"},
            {"message", {{"role", "user"}, {"content", Json::array({block})}}},
            {"parent_tool_use_id", nullptr},
            {"session_id", session_},
            {"uuid", uuid()}};
  }

  Json result(const Json& step, std::chrono::steady_clock::time_point started) const {
    const bool isError = step.value("is_error", false);
    Json usage = {{"input_tokens", 1200},
                  {"cache_creation_input_tokens", 300},
                  {"cache_read_input_tokens", 4000},
                  {"output_tokens", 250},
                  {"server_tool_use", {{"web_search_requests", 0}}},
                  {"service_tier", "standard"}};
    if (step.contains("usage")) merge(usage, step["usage"]);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    std::string text = lastText_;
    // Fields read with step.value can be set by the scenario. num_turns defaults to at least 1,
    // even when no assistant line was played, while duration_api_ms is always the measured time.
    Json line = {{"type", "result"},
                 {"subtype", step.value("subtype", "success")},
                 {"is_error", isError},
                 {"duration_ms", step.value("duration_ms", static_cast<int64_t>(elapsed))},
                 {"duration_api_ms", static_cast<int64_t>(elapsed)},
                 {"num_turns", step.value("num_turns", std::max(turns_, 1))},
                 {"session_id", step.value("session_id", session_)},
                 {"total_cost_usd", step.value("total_cost_usd", 0.0123)},
                 {"usage", usage},
                 {"permission_denials", Json::array()},
                 {"uuid", uuid()}};
    // As the real program: the structured answer only when a schema was given, and then
    // also as the result text.
    if (f_.jsonSchema && step.contains("structured_output")) {
      line["structured_output"] = step["structured_output"];
      text = step["structured_output"].dump();
    }
    // Precedence for the text: the step's own, then the dumped structured answer, then the last
    // assistant text.
    line["result"] = step.value("text", text);
    return line;
  }

 private:
  static void merge(Json& into, const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [k, v] : extra.items()) into[k] = v;
  }
  std::string uuid() const {
    char id[64];
    std::snprintf(id, sizeof id, "0a0a0a0a-0000-4000-8000-%012d", ++uuidSeq_);
    return id;
  }

  const RunFacts& f_;
  std::string session_;
  std::string model_;
  std::string lastText_;
  std::string lastTool_;
  int turns_ = 0;
  int seq_ = 0;
  mutable int uuidSeq_ = 0;
};

fs::path inWorkDir(const Json& path) { return fs::current_path() / path.get<std::string>(); }

// Starts argv[0], looked up on PATH, without waiting for it; a failed start gives -1. With no file
// actions the child inherits standard output and error, so it can keep those pipes open after the
// agent has exited.
pid_t spawn(const Json& step) {
  std::vector<std::string> argv = step.at("argv").get<std::vector<std::string>>();
  std::vector<char*> ptrs;
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn call,
  // and the list has to end in a null pointer.
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child in its own session is outside the agent's process group, so a signal sent to that
  // group does not reach it.
  if (step.value("new_session", false)) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, ptrs[0], nullptr, &attr, ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

class Player {
 public:
  Player(const Json& scenario, const RunFacts& f, const InvocationLog& log)
      : log_(log),
        claude_(f, scenario),
        codex_(f, scenario),
        started_(std::chrono::steady_clock::now()) {
    // As the real program: every run, resumed or not, is kept in the home's sessions.
    if (f.program == "codex") codex_.writeRollout();
  }

  void play(const Json& steps) {
    for (const Json& step : steps) one(step);
  }

 private:
  // One key picks the action, and the first match in this chain wins: a step holding both "line"
  // and "exit" prints the line and does not exit. A value of the wrong JSON type throws, which
  // playScenario reports.
  void one(const Json& step) {
    if (step.contains("repeat")) {
      // Goes back through play, so nested repeats multiply: 2 around 3 plays the inner steps six
      // times. A count of zero or less plays nothing.
      for (int i = 0; i < step["repeat"].get<int>(); ++i) play(step.at("steps"));
    } else if (step.contains("line")) {
      emitJson(step["line"]);
    } else if (step.contains("raw")) {
      emit(step["raw"].get<std::string>(), step.value("newline", true));
    } else if (step.contains("system_init")) {
      emitJson(claude_.systemInit(step["system_init"]));
    } else if (step.contains("assistant")) {
      emitJson(claude_.text(step["assistant"].get<std::string>()));
    } else if (step.contains("tool_use")) {
      emitJson(claude_.toolUse(step["tool_use"]));
    } else if (step.contains("tool_result")) {
      emitJson(claude_.toolResult(step["tool_result"]));
    } else if (step.contains("result")) {
      emitJson(claude_.result(step["result"], started_));
    } else if (step.contains("thread_started")) {
      emitJson(codex_.threadStarted());
    } else if (step.contains("turn_started")) {
      emitJson(codex_.turnStarted());
    } else if (step.contains("codex_message")) {
      emitJson(codex_.message(step["codex_message"].get<std::string>()));
    } else if (step.contains("codex_item")) {
      emitJson(codex_.item(step["codex_item"]));
    } else if (step.contains("turn_completed")) {
      emitJson(codex_.turnCompleted(step["turn_completed"]));
    } else if (step.contains("codex_error")) {
      emitJson(codex_.error(step["codex_error"].get<std::string>()));
    } else if (step.contains("turn_failed")) {
      const std::string message = step["turn_failed"].get<std::string>();
      emitJson(codex_.error(message));
      emitJson(codex_.turnFailed(message));
    } else if (step.contains("write_file")) {
      const Json& w = step["write_file"];
      fs::path p = inWorkDir(w.at("path"));
      fs::create_directories(p.parent_path());
      std::ofstream out(p, w.value("append", false) ? std::ios::app : std::ios::trunc);
      out << w.value("content", "");
    } else if (step.contains("delete_file")) {
      std::error_code ec;
      // Takes a directory with its contents too. With the error code passed, a path that is absent
      // or cannot be removed does not stop the scenario.
      fs::remove_all(inWorkDir(step["delete_file"]), ec);
    } else if (step.contains("stderr")) {
      writeAll(STDERR_FILENO, step["stderr"].get<std::string>());
    } else if (step.contains("stderr_bytes")) {
      writeAll(STDERR_FILENO, std::string(step["stderr_bytes"].get<size_t>(), 'e'));
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int64_t>()));
    } else if (step.contains("spawn")) {
      pid_t pid = spawn(step["spawn"]);
      // The process is left running, and the log keeps its pid, or -1 if it did not start.
      log_.append(nlohmann::json{{"event", "spawned"}, {"pid", pid}});
    } else if (step.contains("run")) {
      // As an agent's shell tool: the command runs in the working directory to its end.
      pid_t pid = spawn(step["run"]);
      int status = 0;
      // The check matters because waitpid with -1 would wait for any child, including one left
      // behind by a spawn step. The command's status is not used, so a failing command does not
      // end the scenario.
      if (pid > 0) waitpid(pid, &status, 0);
    } else if (step.contains("exit")) {
      // Logged first because std::exit does not return; the remaining steps and the scenario's
      // exit_code then play no part.
      log_.append(nlohmann::json{{"event", "exit"}, {"status", step["exit"].get<int>()}});
      std::exit(step["exit"].get<int>());
    } else {
      writeAll(STDERR_FILENO, "fake agent: unknown step " + step.dump() + "\n");
      std::exit(98);
    }
  }

  const InvocationLog& log_;
  ClaudeLines claude_;
  CodexLines codex_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

Json selectScenario(const RunFacts& facts, std::string& error) {
  const char* path = std::getenv("FAKE_AGENT_SCENARIO");
  if (path == nullptr || *path == '\0') return defaultScenario(facts.program);
  std::ifstream in(path);
  if (!in) {
    error = std::string("fake agent: cannot read scenario ") + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Parses without exceptions and allows comments in the file; bad JSON comes back as a discarded
  // value.
  Json doc = Json::parse(text.str(), nullptr, false, true);
  if (doc.is_discarded() || !doc.is_object()) {
    error = std::string("fake agent: scenario ") + path + " is not a JSON object";
    return nullptr;
  }
  // Without a "scenarios" list the document itself is the scenario, and a "when" in it is not
  // checked.
  if (!doc.contains("scenarios")) return doc;
  for (const Json& s : doc["scenarios"]) {
    // Order in the file matters: an entry without "when" holds for every run, so entries after it
    // are not reached.
    if (matches(s.value("when", Json::object()), facts)) return s;
  }
  error = "fake agent: no scenario matches run " + std::to_string(facts.run);
  return nullptr;
}

int playScenario(const Json& scenario, const RunFacts& facts, const InvocationLog& log) {
  Player player(scenario, facts, log);
  try {
    player.play(scenario.value("steps", Json::array()));
  } catch (const std::exception& e) {
    writeAll(STDERR_FILENO, std::string("fake agent: bad scenario: ") + e.what() + "\n");
    return 98;
  }
  return scenario.value("exit_code", 0);
}

}  // namespace harbinet::fake_agent
