// fake-gh: answers one `gh` command line from a scenario and the state earlier calls left,
// and records the call. See README.md.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/files.h"
#include "sandbox/fake_gh/fake_gh.h"

namespace harbinet::fake_gh {
namespace {

// Each run takes an exclusive file lock, loads the scenario and saved state, logs the call and
// picks an answer. Scripted rules come first, then the pr, api and repo commands, which may change
// the state in the Invocation. The state goes back to disk before the reply is printed, so a
// caller that sees an answer can rely on its effects being recorded.
json readJSON(const std::filesystem::path& path, json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  return json::parse(in);
}

json initialState(const json& scenario) {
  json prs = scenario.value("pull_requests", json::array());
  int next = 1;
  for (auto& pr : prs) {
    // One past the highest number given: requests 3 and 7 make the next one 8, and an empty list
    // starts at 1.
    next = std::max(next, pr.value("number", 0) + 1);
    if (!pr.contains("state")) pr["state"] = "OPEN";
  }
  return json{{"rule_hits", json::array()},
              {"next_number", next},
              {"pull_requests", prs},
              {"reviews", json::array()},
              {"comments", json::array()},
              {"protected_branches", scenario.value("protected_branches", json::array())},
              {"protections", json::object()}};
}

void logCall(const Invocation& inv) {
  const char* token = std::getenv("GH_TOKEN");
  json line = {{"args", inv.args},
               {"dir", inv.cwd},
               {"stdin", inv.input},
               {"gh_token_set", token != nullptr},
               {"gh_token", token != nullptr ? token : ""}};
  // Runs while run() holds the lock, so lines from overlapping calls cannot mix.
  std::ofstream(inv.dir / "calls.jsonl", std::ios::app) << line.dump() << "\n";
}

// An empty or absent "args" matches every command line.
bool prefixMatches(const json& rule, const std::vector<std::string>& args) {
  const json& want = rule.value("args", json::array());
  if (want.size() > args.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].get<std::string>() != args[i]) return false;
  }
  return true;
}

// The first scripted answer whose argument prefix matches and whose count is not used up.
std::optional<Reply> scripted(Invocation& inv) {
  const json& rules = inv.scenario.value("rules", json::array());
  // Counts belong to rules by position, so reordering the rules between calls moves the counts
  // too. The padding below gives rules added later a count of zero.
  json& hits = inv.state["rule_hits"];
  while (hits.size() < rules.size()) hits.push_back(0);
  for (size_t i = 0; i < rules.size(); ++i) {
    const json& rule = rules[i];
    if (!prefixMatches(rule, inv.args)) continue;
    int used = hits[i].get<int>();
    // With "times" 2, the rule answers at counts 0 and 1; at 2 the search moves on to later rules.
    if (rule.contains("times") && used >= rule["times"].get<int>()) continue;
    hits[i] = used + 1;
    return Reply{.out = rule.value("stdout", ""),
                 .err = rule.value("stderr", ""),
                 .code = rule.value("exit", 0)};
  }
  return std::nullopt;
}

Reply answer(Invocation& inv) {
  if (auto r = scripted(inv)) return *r;
  if (!inv.args.empty() && inv.args[0] == "pr") return prCommand(inv);
  if (!inv.args.empty() && inv.args[0] == "api") return apiCommand(inv);
  if (!inv.args.empty() && inv.args[0] == "repo") return repoCommand(inv);
  std::string shown;
  for (const auto& a : inv.args) shown += " " + a;
  return fail("fake gh: nothing scripted for:" + shown + "\n");
}

int run(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_GH_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fputs("fake gh: FAKE_GH_DIR is not set\n", stderr);
    return 1;
  }
  Invocation inv;
  inv.dir = dir;
  inv.args.assign(argv + 1, argv + argc);
  inv.cwd = std::filesystem::current_path().string();
  // A terminal is not read, as that would block until the user ended the input.
  if (!isatty(0)) {
    inv.input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  // Calls may overlap; each one holds the lock from reading the state to writing it.
  int lock = ::open((inv.dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::perror("fake gh: lock");
    return 1;
  }
  inv.scenario = readJSON(inv.dir / "scenario.json", json::object());
  // The scenario's pull requests seed the state only while state.json is absent; later edits to
  // them have no effect.
  inv.state = readJSON(inv.dir / "state.json", initialState(inv.scenario));
  // Logged before answering, so a call whose answer throws is still on record.
  logCall(inv);
  Reply r = answer(inv);
  if (auto st = base::write_file_atomic((inv.dir / "state.json").string(), inv.state.dump(2),
                                        base::WriteOptions{.mode = 0600});
      !st) {
    std::fprintf(stderr, "fake gh: saving state: %s\n", st.error().message().c_str());
    return 1;
  }
  ::close(lock);
  // Printed after the lock is released, so a slow reader does not hold up other calls.
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.code;
}

}  // namespace
}  // namespace harbinet::fake_gh

// Malformed JSON lands here as an exception. One thrown while answering skips the save, leaving
// state.json as it was.
int main(int argc, char** argv) {
  try {
    return harbinet::fake_gh::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake gh: %s\n", e.what());
    return 1;
  }
}
