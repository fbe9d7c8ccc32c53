// The pieces of fake-gh: one invocation reads the scenario and the recorded state, answers
// like `gh` would and writes the state back.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::fake_gh {

using nlohmann::json;

// What the program prints and how it exits.
struct Reply {
  std::string out{};
  std::string err{};
  int code = 0;
};

inline Reply fail(std::string err, int code = 1) {
  return {.out = "", .err = std::move(err), .code = code};
}

// One invocation: the scenario, the state it changes, and what the caller gave.
struct Invocation {
  std::filesystem::path dir;  // FAKE_GH_DIR
  json scenario;
  json state;
  std::vector<std::string> args;
  std::string cwd;
  std::string input;  // standard input

  std::string repo() const;           // "owner/name"
  std::string host() const;           // "github.com" unless the scenario says
  std::string defaultBranch() const;  // "main" unless the scenario says
  // The bare repository merges go into: the scenario's "remote", else the checkout's.
  std::string remote() const;
  std::string prURL(int number) const;
};

// Flags as gh's parser reads them: "--name value", "--name=value", bool flags alone or
// as "--name=true|false"; "--" ends the flags.
struct Flags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return values.contains(name); }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
  bool on(const std::string& name) const { return has(name) && get(name) != "false"; }
};

// Parses args against the command's value flags and bool flags; nothing on a usage error,
// whose message (with gh's "Usage:" line) goes to *usage.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, size_t from,
                                const std::vector<std::string>& valueFlags,
                                const std::vector<std::string>& boolFlags, const std::string& use,
                                std::string* usage);

Reply prCommand(Invocation& inv);
Reply apiCommand(Invocation& inv);

// gh's --jq for the simple paths the runner uses: ".a", ".a.b", ".[0].url".
Reply applyJq(const json& value, const std::string& expr);

// Git in the bare repository and in scratch clones of it.
struct GitResult {
  bool ok = false;
  std::string out{};
  std::string err{};
};
GitResult runGit(const std::string& dir, const std::vector<std::string>& args);
bool branchExists(const std::string& bare, const std::string& branch);
std::vector<std::string> changedFiles(const std::string& bare, const std::string& base,
                                      const std::string& head);
// Merges head into base in the bare repository ("merge", "squash" or "rebase"), then
// deletes head when asked. An error text when the merge cannot be made.
std::optional<std::string> mergeInBare(const Invocation& inv, const std::string& bare,
                                       const json& pr, const std::string& strategy,
                                       bool deleteHead);

}  // namespace harbinet::fake_gh
