/*
 * Checks how a keldra server entry is read from an MCP template file and how a private copy of
 * that file is made with the tool allowlist put in. keldraAllowlist turns tool names into the
 * allowlist text, ReadKeldraMCPServerTemplate reads and validates the entry, and
 * writeDynamicMCPConfig builds on both rules and returns an object that owns the copy. The fixture
 * keeps templates in one directory and points TMPDIR at another, so a look into the second shows
 * exactly what the copying left behind.
 */
#include "llm/mcp_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace harbinet::llm {
namespace {

using harbinet::testing::ReadFile;
using harbinet::testing::ScopedEnv;
using harbinet::testing::TempDir;
using harbinet::testing::WriteFile;
using Strings = std::vector<std::string>;

// Masks off the file type and keeps the permission, set-id and sticky bits. A failed stat gives 0,
// which matches neither 0600 nor 0700, so a missing file fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names with the exact, case-sensitive prefix "mcp__keldra__" lose it and are joined by commas in
// input order, duplicates included; other names drop out. If none has the prefix the result is
// "__none__", which keeps "no keldra tool" apart from the empty text that the bare prefix gives.
TEST(KeldraAllowlist, Table) {
  struct Case {
    Strings tools;
    std::string want;
  };
  const Case cases[] = {
      {{"mcp__keldra__get_card", "Bash(git status:*)", "mcp__keldra__add_note"},
       "get_card,add_note"},
      {{"Edit", "Write", "mcp__github__create_issue"}, "__none__"},
      {{}, "__none__"},
      {{"mcp__keldra__*"}, "*"},
      {{"mcp__keldra__a", "mcp__keldra__a"}, "a,a"},
      {{"mcp__keldra__"}, ""},  // the prefix alone names an empty tool, which is kept
      {{"MCP__KELDRA__x"}, "__none__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tools));
    EXPECT_EQ(keldraAllowlist(c.tools), c.want);
  }
}

class McpConfigTest : public ::testing::Test {
 protected:
  // Numbers the files mcp-1.json, mcp-2.json and so on, so a test can write several templates
  // without overwriting an earlier one.
  std::string write(const std::string& text) {
    std::string path = dir_.sub("mcp-" + std::to_string(++n_) + ".json");
    WriteFile(path, text, 0600);
    return path;
  }

  TempDir dir_;
  // Must be declared before tmpdir_, whose initializer reads its path.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};  // set last: only the copies land in tmp_
  int n_ = 0;
};

// Both functions get the same broken template and must report the same message, so a caller sees
// one wording whether it reads the entry or makes the copy.
TEST_F(McpConfigTest, TemplateErrors) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    // Only the start is compared, because the rest can carry the path and the system's or the JSON
    // parser's own words.
    std::string prefix;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "read mcp template: open "},
      {"not JSON", "{nope", "parse mcp template: "},
      {"not an object", "[1]", "parse mcp template: "},
      {"no mcpServers", R"({"other": {}})", "mcp template missing mcpServers"},
      {"mcpServers not an object", R"({"mcpServers": []})", "mcp template missing mcpServers"},
      {"no keldra", R"({"mcpServers": {"github": {}}})", "mcp template missing mcpServers.keldra"},
      {"keldra not an object", R"({"mcpServers": {"keldra": "uvx"}})",
       "mcp template missing mcpServers.keldra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.text ? write(*c.text) : dir_.sub("absent.json");
    auto read = ReadKeldraMCPServerTemplate(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message().starts_with(c.prefix)) << read.error().message();
    auto copy = writeDynamicMCPConfig(path, Strings{"mcp__keldra__x"});
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().message(), read.error().message());
  }
  auto missing = ReadKeldraMCPServerTemplate(dir_.sub("absent.json"));
  // The added "read mcp template" text must not hide the cause: callers can still tell an absent
  // file from a malformed one.
  EXPECT_TRUE(base::is_not_exist(missing.error()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "nothing is left behind on failure";
}

// A value of the wrong kind becomes nullopt in its place instead of failing the read or vanishing.
// In args the 7 leaves a gap at index 1, so "--x" stays at index 2; in env the key N stays with no
// value.
TEST_F(McpConfigTest, TemplateEntryKeepsWhatIsNotText) {
  std::string path = write(R"({"mcpServers": {"keldra": {
      "command": "uvx", "args": ["harbinet-mcp", 7, "--x"],
      "env": {"KELDRA_API_URL": "http://127.0.0.1:1", "N": 3}}}})");
  auto server = ReadKeldraMCPServerTemplate(path);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(server->command, "uvx");
  EXPECT_EQ(server->args,
            (std::vector<std::optional<std::string>>{"harbinet-mcp", std::nullopt, "--x"}));
  EXPECT_EQ(server->env.at("KELDRA_API_URL"), "http://127.0.0.1:1");
  EXPECT_EQ(server->env.at("N"), std::nullopt);

  // A command that is a number does not fail the read, and absent args and env read as empty.
  auto bare = ReadKeldraMCPServerTemplate(write(R"({"mcpServers": {"keldra": {"command": 1}}})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->command, std::nullopt);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_TRUE(bare->env.empty());
}

// The copy is the whole document, keys sorted, two-space indentation, with the allowlist
// in the keldra entry's environment; other servers and members pass unchanged.
TEST_F(McpConfigTest, CopyIsTheDocumentWithTheAllowlist) {
  std::string path = write(R"({
    "zeta": true,
    "mcpServers": {
      "keldra": {"command": "uvx", "args": ["harbinet-mcp"],
                 "env": {"KELDRA_API_KEY": "kld_secret_key", "KELDRA_MCP_ALLOWLIST": "stale",
                         "KELDRA_API_URL": "https://x.example/api?a=1&b=<2>"}},
      "github": {"command": "gh-mcp", "args": [], "env": {}}
    }
  })");
  // "Edit" lacks the keldra prefix, so the expected allowlist is just "get_card", and it replaces
  // the "stale" value from the template.
  auto copy = writeDynamicMCPConfig(path, Strings{"mcp__keldra__get_card", "Edit"});
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  const std::string want = R"({
  "mcpServers": {
    "github": {
      "args": [],
      "command": "gh-mcp",
      "env": {}
    },
    "keldra": {
      "args": [
        "harbinet-mcp"
      ],
      "command": "uvx",
      "env": {
        "KELDRA_API_KEY": "kld_secret_key",
        "KELDRA_API_URL": "https://x.example/api?a=1\u0026b=\u003c2\u003e",
        "KELDRA_MCP_ALLOWLIST": "get_card"
      }
    }
  },
  "zeta": true
})";
  EXPECT_EQ(ReadFile(copy->path()), want);
  // The configured file is never written.
  EXPECT_NE(ReadFile(path).find("stale"), std::string::npos);
}

// An env of the wrong kind, here the array [1], is replaced by a new object rather than reported.
// "Bash" is no keldra tool, so the one member is the "__none__" allowlist.
TEST_F(McpConfigTest, EnvIsCreatedWhenMissingOrNotAnObject) {
  for (const std::string& entry :
       {std::string(R"({"command": "uvx"})"), std::string(R"({"command": "uvx", "env": [1]})")}) {
    SCOPED_TRACE(entry);
    auto copy = writeDynamicMCPConfig(write(R"({"mcpServers": {"keldra": )" + entry + "}}"),
                                      Strings{"Bash"});
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    // Parsed again instead of compared as text, since only the env member matters here.
    auto doc = nlohmann::json::parse(ReadFile(copy->path()));
    EXPECT_EQ(doc["mcpServers"]["keldra"]["env"],
              nlohmann::json({{"KELDRA_MCP_ALLOWLIST", "__none__"}}));
  }
}

// The copy holds the platform key: owner-only from its creation, in a directory of its own
// that only the owner may enter, under the system's temporary directory; both go with the
// object, and every copy is a new file.
TEST_F(McpConfigTest, CopyIsPrivateAndRemoved) {
  std::string path = write(R"({"mcpServers": {"keldra": {"env": {"KELDRA_API_KEY": "k"}}}})");
  // Declared outside the block so that the paths can still be checked once the owning objects are
  // gone.
  std::string file, dir;
  {
    auto a = writeDynamicMCPConfig(path, Strings{"mcp__keldra__*"});
    // A second copy from the same template and tools, alive at the same time, shows that the path
    // does not depend on the input alone.
    auto b = writeDynamicMCPConfig(path, Strings{"mcp__keldra__*"});
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->path(), b->path());
    file = a->path();
    dir = std::filesystem::path(file).parent_path().string();
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), tmp_.path());
    EXPECT_TRUE(std::filesystem::path(dir).filename().string().starts_with("keldra-mcp-"));
    EXPECT_TRUE(std::filesystem::path(file).filename().string().starts_with("keldra-mcp-config-"));
    EXPECT_TRUE(file.ends_with(".json"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);

    // Moving the object keeps the file; only the last owner removes it.
    DynamicMCPConfig moved = std::move(*a);
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  // By now `moved`, `b` and the moved-from `a` have all been destroyed, so the file and its
  // directory must be gone.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Covers the second copy as well, whose path was not kept.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Overrides the fixture's TMPDIR with a path whose parents do not exist, so making the copy's
// directory fails. The template is valid, which places the error in the creation step and not in
// the reading.
TEST_F(McpConfigTest, UnwritableTemporaryDirectoryIsACreateError) {
  ScopedEnv tmpdir("TMPDIR", dir_.sub("does/not/exist"));
  auto copy = writeDynamicMCPConfig(write(R"({"mcpServers": {"keldra": {}}})"), Strings{"x"});
  ASSERT_FALSE(copy.has_value());
  EXPECT_TRUE(copy.error().message().starts_with("create temp mcp config: mkdir "))
      << copy.error().message();
}

}  // namespace
}  // namespace harbinet::llm
