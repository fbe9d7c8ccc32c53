// Installing the scripted gh for a test and reading what it recorded.
#include "testing/fake_gh.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace harbinet::testing {

std::string DefaultFakeGhBinary() { return HARBINET_FAKE_GH_BINARY; }

FakeGh::FakeGh(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/bin");
  // This throws when bin/gh already exists, so each instance needs a directory without one.
  std::filesystem::create_symlink(DefaultFakeGhBinary(), dir_ + "/bin/gh");
  const char* old = std::getenv("PATH");
  path_.emplace("PATH", dir_ + "/bin:" + (old != nullptr ? old : "/usr/bin:/bin"));
  fakeDir_.emplace("FAKE_GH_DIR", dir_);
}

void FakeGh::setScenario(const nlohmann::json& scenario) {
  WriteFile(dir_ + "/scenario.json", scenario.dump(2));
}

std::vector<GhCall> FakeGh::calls() const {
  std::vector<GhCall> out;
  // With no log file the stream fails to open, the loop does not run and the result is empty.
  std::ifstream in(dir_ + "/calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // A malformed line throws here, so read the log once the gh runs have ended.
    auto j = nlohmann::json::parse(line);
    out.push_back({.args = j["args"].get<std::vector<std::string>>(),
                   .dir = j["dir"],
                   .stdinText = j["stdin"],
                   .tokenSet = j["gh_token_set"],
                   .token = j["gh_token"]});
  }
  return out;
}

std::vector<GhCall> FakeGh::callsStartingWith(const std::vector<std::string>& prefix) const {
  std::vector<GhCall> out;
  for (auto& c : calls()) {
    // The size check must come first, because std::equal reads prefix.size() elements of args. For
    // {"pr", "create"}, a call {"pr"} is dropped and {"pr", "create", "x"} is kept.
    if (c.args.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), c.args.begin())) {
      out.push_back(c);
    }
  }
  return out;
}

nlohmann::json FakeGh::state() const {
  std::string text = ReadFile(dir_ + "/state.json");
  // Empty text becomes an empty object, since parsing it would throw.
  return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

}  // namespace harbinet::testing
