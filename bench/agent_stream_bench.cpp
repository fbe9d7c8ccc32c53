// The Claude provider reading an agent's stream: a generated file of realistic stream-json
// lines (the init line, assistant messages, tool uses and their results, a final result) is
// printed by `cat` behind a stand-in `claude`, and ClaudeCLI::Execute parses it as it would
// a real run. Next to it, `cat file > /dev/null` of the same file: the floor no reader can
// beat.
//
// The 1 GiB run is measured in a fresh process (this program started again with
// --one-run), so that its peak resident memory is its own; the idle run of the same process
// shows what the program itself takes before it reads anything. Goals: at least 300 MB/s,
// at most 16 MiB peak for the 1 GiB run.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "llm/claude_cli.h"
#include "telemetry/logger.h"

namespace {

namespace fs = std::filesystem;
using harbinet::base::Context;
using Json = nlohmann::json;

constexpr size_t kRealisticBytes = 128ull << 20;
constexpr size_t kBigBytes = 1ull << 30;

// Drops every record, so that the three lines a run logs cost nothing here.
class Silent final : public harbinet::telemetry::Handler {
 public:
  bool Enabled(harbinet::telemetry::Level) const override { return false; }
  harbinet::base::Status Handle(const harbinet::telemetry::Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(
      std::span<const harbinet::telemetry::Attr>) const override {
    return std::make_shared<Silent>();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return std::make_shared<Silent>();
  }
};

std::string prose(size_t n, int seed) {
  static const char* const kWords[] = {
      "the",     "runner",   "reads",  "stream", "line",   "\"quoted\"", "café",
      "naïve",   "function", "return", "{",      "}",      "\\n",        "tests",
      "passing", "commit",   "branch", "→",      "config", "error:",     "42"};
  std::string s;
  for (size_t i = static_cast<size_t>(seed); s.size() < n; i = i * 7 + 3) {
    s += kWords[i % std::size(kWords)];
    s += (i % 11 == 0) ? "\n" : " ";
  }
  return s;
}

// The lines of one agent turn, as Claude Code writes them.
std::vector<std::string> turnLines(int seed) {
  const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto assistant = [&](Json content) {
    return Json{{"type", "assistant"},
                {"message",
                 {{"model", "claude-sonnet-4-5-20250929"},
                  {"id", "msg_01ABCDEF" + std::to_string(seed)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", std::move(content)},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 4}, {"output_tokens", 310}}}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", session},
                {"uuid", "2b1e8a4c-0000-4000-8000-00000000" + std::to_string(1000 + seed % 9000)}}
        .dump();
  };
  std::vector<std::string> lines;
  lines.push_back(
      assistant(Json::array({{{"type", "text"}, {"text", prose(300 + seed % 900, seed)}}})));
  lines.push_back(assistant(
      Json::array({{{"type", "tool_use"},
                    {"id", "toolu_01" + std::to_string(seed)},
                    {"name", seed % 2 ? "Edit" : "Write"},
                    {"input",
                     {{"file_path", "/work/repo/src/module_" + std::to_string(seed % 17) + ".cpp"},
                      {"content", prose(1500 + seed % 3000, seed + 1)}}}}})));
  lines.push_back(Json{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content",
         {{{"tool_use_id", "toolu_01" + std::to_string(seed)},
           {"type", "tool_result"},
           {"content", prose(4000 + seed % 12000, seed + 2)}}}}}},
      {"parent_tool_use_id", nullptr},
      {"session_id",
       session}}.dump());
  return lines;
}

// Writes about `bytes` of stream to path: an init line, turns, a result line.
void writeStream(const std::string& path, size_t bytes) {
  std::vector<std::string> pattern;
  for (int seed = 0; seed < 64; ++seed) {
    for (auto& l : turnLines(seed)) pattern.push_back(std::move(l) + "\n");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string init =
      R"({"type":"system","subtype":"init","cwd":"/work/repo","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","tools":["Task","Bash","Glob","Grep","Read","Edit","Write","mcp__keldra__get_card"],"mcp_servers":[{"name":"keldra","status":"connected"}],"model":"claude-sonnet-4-5-20250929","permissionMode":"bypassPermissions"})"
      "\n";
  out << init;
  size_t written = init.size();
  for (size_t i = 0; written < bytes; i = (i + 1) % pattern.size()) {
    out << pattern[i];
    written += pattern[i].size();
  }
  out << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":512345,"num_turns":48,"result":"{\"status\":\"done\",\"summary\":\"implemented\"}","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","total_cost_usd":1.2345,"usage":{"input_tokens":120000,"cache_creation_input_tokens":3000,"cache_read_input_tokens":400000,"output_tokens":25000},"structured_output":{"status":"done","summary":"implemented"}})"
      << "\n";
}

struct Files {
  fs::path dir;
  std::string realistic;
  std::string big;
  // A stand-in `claude` that prints a file whatever it is asked.
  std::string agentFor(const std::string& file) const {
    std::string script = (dir / ("claude-" + fs::path(file).filename().string())).string();
    if (!fs::exists(script)) {
      std::ofstream(script) << "#!/bin/sh\nexec cat '" << file << "'\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    return script;
  }
};

const Files& files() {
  static const Files f = [] {
    Files f;
    std::string tmpl = (fs::temp_directory_path() / "agent-stream-bench-XXXXXX").string();
    f.dir = mkdtemp(tmpl.data());
    f.realistic = (f.dir / "realistic.jsonl").string();
    f.big = (f.dir / "one-gib.jsonl").string();
    writeStream(f.realistic, kRealisticBytes);
    writeStream(f.big, kBigBytes);
    return f;
  }();
  return f;
}

void removeFiles() {
  std::error_code ec;
  fs::remove_all(files().dir, ec);
}

// The peak resident memory of this process image (VmHWM). getrusage's ru_maxrss would
// carry over the peak of the parent that started us, which a spawn shares until the exec.
size_t peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// User and system time this process spent, in seconds: on a shared machine the wall time
// says more about the neighbours than about the parser.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// One provider run over a file; false when it did not end as a clean run.
bool parseOnce(const std::string& file, std::string& error) {
  harbinet::llm::ClaudeCLI claude;
  claude.ClaudeBin = files().agentFor(file);
  harbinet::llm::Execution e = claude.Execute(Context::background(), "go", {});
  if (!e.ok()) {
    error = e.error->message();
    return false;
  }
  if (e.result->SessionID.empty() || e.result->CostUSD == 0) {
    error = "the result line was not read";
    return false;
  }
  return true;
}

void catToDevNull(const std::string& file) {
  auto out = harbinet::base::run_process(
      Context::background(), {.program = "sh", .args = {"-c", "cat \"$0\" > /dev/null", file}});
  if (!out.ok()) std::fprintf(stderr, "cat failed: %s\n", out.error->message().c_str());
}

void BM_ProviderParsesRealisticStream(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!parseOnce(files().realistic, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * fs::file_size(files().realistic)));
}
BENCHMARK(BM_ProviderParsesRealisticStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatToDevNullRealisticStream(benchmark::State& state) {
  for (auto _ : state) catToDevNull(files().realistic);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * fs::file_size(files().realistic)));
}
BENCHMARK(BM_CatToDevNullRealisticStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs this program again with `mode` and reads the numbers it prints.
Json childRun(const std::string& mode, const std::string& file) {
  auto out = harbinet::base::run_process(
      Context::background(),
      {.program = fs::read_symlink("/proc/self/exe").string(), .args = {mode, file}});
  if (!out.ok()) return {{"error", out.error->message() + ": " + out.stderr_tail}};
  return Json::parse(out.stdout_data, nullptr, false);
}

void BM_ProviderParsesOneGiBRun(benchmark::State& state) {
  Json idle = childRun("--idle", files().big);
  for (auto _ : state) {
    Json r = childRun("--one-run", files().big);
    if (r.is_discarded() || r.contains("error")) {
      state.SkipWithError(r.is_discarded() ? "no report" : r["error"].get<std::string>().c_str());
      return;
    }
    state.SetIterationTime(r["seconds"].get<double>());
    state.counters["peak_rss_MiB"] = r["peak_rss_kib"].get<double>() / 1024;
    state.counters["parser_cpu_MBps"] =
        static_cast<double>(fs::file_size(files().big)) / 1e6 / r["cpu_seconds"].get<double>();
    state.counters["idle_rss_MiB"] = idle.value("peak_rss_kib", 0.0) / 1024;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(files().big)));
}
BENCHMARK(BM_ProviderParsesOneGiBRun)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_CatToDevNullOneGiBRun(benchmark::State& state) {
  for (auto _ : state) catToDevNull(files().big);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(files().big)));
}
BENCHMARK(BM_CatToDevNullOneGiBRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int childMain(const std::string& mode, const std::string& file) {
  harbinet::log::setLogger(harbinet::telemetry::Logger(std::make_shared<Silent>()));
  double seconds = 0;
  const double cpuBefore = cpuSeconds();
  if (mode == "--one-run") {
    auto start = std::chrono::steady_clock::now();
    std::string error;
    // The stand-in script lives beside the file.
    harbinet::llm::ClaudeCLI claude;
    claude.ClaudeBin =
        (fs::path(file).parent_path() / ("claude-" + fs::path(file).filename().string())).string();
    harbinet::llm::Execution e = claude.Execute(Context::background(), "go", {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!e.ok() || e.result->SessionID.empty()) {
      std::fprintf(stderr, "run failed: %s\n", e.error ? e.error->message().c_str() : "no result");
      return 1;
    }
  }
  std::printf("%s\n", Json{{"seconds", seconds},
                           {"cpu_seconds", cpuSeconds() - cpuBefore},
                           {"peak_rss_kib", peakRssKiB()}}
                          .dump()
                          .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string(argv[1]) == "--one-run" || std::string(argv[1]) == "--idle")) {
    return childMain(argv[1], argv[2]);
  }
  harbinet::log::setLogger(harbinet::telemetry::Logger(std::make_shared<Silent>()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  files().agentFor(files().big);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeFiles();
  return 0;
}
