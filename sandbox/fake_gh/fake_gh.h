// The pieces of fake-gh: one invocation reads the scenario and the recorded state, answers
// like `gh` would and writes the state back.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/bare_repo.h"

namespace harbinet::fake_gh {

namespace bare = harbinet::sandbox::bare;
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
// `gh repo view [<owner/repo>] --json nameWithOwner`: the repository's current name. A name
// in the scenario's "former_names" (a rename or transfer) leads to it, as GitHub redirects.
Reply repoCommand(Invocation& inv);

// gh's --jq for the simple paths the runner uses: ".a", ".a.b", ".[0].url".
Reply applyJq(const json& value, const std::string& expr);

}  // namespace harbinet::fake_gh
