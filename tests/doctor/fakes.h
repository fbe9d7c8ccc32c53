// The doctor's outside world for tests: which programs exist and what each command prints.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "doctor/gather.h"

namespace harbinet::doctor::testfakes {

struct Machine {
  std::set<std::string> programs{"claude", "codex", "git", "gh", "uvx"};
  // "git --version" -> what it prints and how it ends.
  std::map<std::string, CommandResult> commands{
      {"git --version", {"git version 2.39.5\n", {}}},
      {"gh auth status", {"github.com\n  ✓ Logged in to github.com\n", {}}},
  };
  // Every command run, as "program args...".
  mutable std::vector<std::string> ran{};

  DoctorEnv env(std::string home = "", std::string cwd = "") const {
    DoctorEnv e;
    e.LookPath = [this](std::string_view name) -> base::Result<std::string> {
      if (programs.contains(std::string(name))) return "/usr/bin/" + std::string(name);
      return base::fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
    };
    e.Run = [this](const base::Context&, std::string_view program,
                   const std::vector<std::string>& args) {
      std::string line(program);
      for (const std::string& a : args) line += " " + a;
      ran.push_back(line);
      auto it = commands.find(line);
      if (it == commands.end()) return CommandResult{"", base::fail("no such command")};
      return it->second;
    };
    e.UvxAvailable = [this] { return programs.contains("uvx"); };
    e.Getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    e.HomeDir = std::move(home);
    e.WorkingDir = std::move(cwd);
    return e;
  }
};

}  // namespace harbinet::doctor::testfakes
