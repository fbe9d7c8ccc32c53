/*
 * Gives git a known configuration before each test and builds repositories with real git commands:
 * InitRepo ends in Commit, and both go through Git.
 */
#include "sensor_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "base/environ.h"
#include "base/text.h"

namespace harbinet::harness {

using harbinet::testing::WriteFile;

void SensorFixture::SetUp() {
  std::string home = path("home");
  WriteFile(home + "/.gitconfig",
            "[user]\n\tname = Harbinet Test\n\temail = test@example.invalid\n"
            "[init]\n\tdefaultBranch = main\n[gc]\n\tauto = 0\n");
  home_.emplace("HOME", home);
  // git also looks under XDG_CONFIG_HOME, which could bring in the developer's own settings.
  xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
}

std::string SensorFixture::Git(const std::string& dir, std::vector<std::string> args) const {
  // Formatted first, because args is moved from on the next line.
  std::string shown = base::format_list(args);
  base::Command cmd{.program = "git", .args = std::move(args), .dir = dir};
  auto out = base::run_process(base::Context::background(), cmd);
  // ASSERT macros need a void function, so after a failure the caller still gets the output.
  EXPECT_TRUE(out.ok()) << "git " << shown << " in " << dir << ": " << out.stderr_tail;
  return std::string(base::trim_space(out.stdout_data));
}

void SensorFixture::InitRepo(const std::string& dir, const std::string& file,
                             const std::string& content) const {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  Commit(dir, {{file, content}});
}

void SensorFixture::Commit(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string>>& files) const {
  for (const auto& [name, content] : files) {
    WriteFile(dir + "/" + name, content);
    // After "--" a name starting with a dash is still a file name.
    Git(dir, {"add", "--", name});
  }
  Git(dir, {"commit", "-q", "-m", "change"});
}

void SensorFixture::FakeProgram(const std::string& name, const std::string& body) {
  std::string bin = path("bin");
  WriteFile(bin + "/" + name, "#!/bin/sh\n" + body, 0755);
  // Later fakes share the same bin directory; a second emplace would prepend it twice.
  if (!pathEnv_) {
    const char* old = std::getenv("PATH");
    pathEnv_.emplace("PATH", bin + ":" + (old ? old : "/usr/bin:/bin"));
  }
}

}  // namespace harbinet::harness
