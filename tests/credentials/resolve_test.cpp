/*
 * Checks how credentials are resolved, stored and announced, working on real files in temporary
 * directories. The resolution tests lay out a home and a working directory, pass them with a
 * map-backed environment to resolveCredentials, and compare values, sources and the reported
 * configuration path. The later tests cover the small text rules, then the credentials file
 * itself: its location, permissions, round trip and the messages printed after saving.
 * XDG_CONFIG_HOME moves the file's location, so tests that depend on that location pin the
 * variable before asking for a path.
 */
#include "credentials/resolve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "config/config.h"
#include "credentials/file.h"
#include "testing/temp_dir.h"

namespace harbinet::credentials {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A home directory with the credentials file and two candidate configuration files: the
// working directory's runner.yaml and the configuration home's.
class Resolve : public ::testing::Test {
 protected:
  // Unsets the variable for the whole test, so that the configuration home falls under home() as
  // credFile() and homeCfg() spell it out. A value inherited from the real environment would send
  // lookups elsewhere.
  Resolve() : xdg_("XDG_CONFIG_HOME", std::nullopt) {}

  std::string home() const { return tmp_.sub("home"); }
  std::string credFile() const { return tmp_.sub("home/.config/harbinet/credentials"); }
  std::string workCfg() const { return tmp_.sub("work/runner.yaml"); }
  std::string homeCfg() const { return tmp_.sub("home/.config/harbinet/runner.yaml"); }
  // The order is the precedence: the working directory is asked before the configuration home.
  std::vector<std::string> candidates() const { return {workCfg(), homeCfg()}; }

  // An empty argument leaves its line out, so the field is absent rather than present and blank.
  // For example, yaml("k", "", "") gives the keldra header and the api_key line only.
  static std::string yaml(const std::string& key, const std::string& url, const std::string& ws) {
    std::string out = "keldra:\n";
    if (!key.empty()) out += "  api_key: \"" + key + "\"\n";
    if (!url.empty()) out += "  api_url: " + url + "\n";
    if (!ws.empty()) out += "  workspace_slug: " + ws + "\n";
    return out;
  }

  TempDir tmp_;
  ScopedEnv xdg_;
};

// The lambda holds its own copy of the map, so the function stays valid after the caller's map is
// gone. A name that is not in the map gives nullopt, which differs from a variable that is set but
// blank.
GetenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Resolution works field by field, not source by source: one result may take its key from the
// environment and its workspace from a file. A field that no source supplies keeps the "not set"
// source, even the URL, which then holds the default.
TEST_F(Resolve, PrecedenceOverEverySource) {
  const std::string kDefaultURL = config::defaults().Keldra.APIURL;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string credFile;  // empty: no file
    std::string work;      // runner.yaml in the working directory; empty: none
    std::string homeCfg;   // runner.yaml in the configuration home; empty: none
    Credentials want;
    // These two flags choose the expected ConfigPath; with neither set it is empty. The path names
    // the first candidate that contributed something: when work gives the key and home gives the
    // URL, it is work's. A file that cannot be parsed is passed over, so home's path is expected
    // there.
    bool wantWorkAsConfigPath = false;
    bool wantHomeAsConfigPath = false;
  };
  // In the case where the credentials file wins, only the URL comes from that file; key and
  // workspace are still filled from runner.yaml. In the placeholder case the work file loses its
  // key but keeps its workspace, so the key and URL come from home.
  const Case cases[] = {
      {"nothing anywhere: default url without a source", {}, "", "", "", {.APIURL = kDefaultURL}},
      {"environment wins over the credentials file",
       {{"KELDRA_API_KEY", " env-key "}},
       "KELDRA_API_KEY=file-key\nKELDRA_WORKSPACE='ws-file'\n",
       "",
       "",
       {.APIKey = "env-key",
        .APIURL = kDefaultURL,
        .Workspace = "ws-file",
        .APIKeySource = credSource::Environment,
        .WorkspaceSource = credSource::CredentialsFile}},
      {"credentials file wins over config files",
       {},
       "KELDRA_API_URL=\"http://file:1\"\n",
       yaml("cfg-key", "http://cfg:2", "ws-cfg"),
       "",
       {.APIKey = "cfg-key",
        .APIURL = "http://file:1",
        .Workspace = "ws-cfg",
        .APIKeySource = credSource::ConfigFile,
        .APIURLSource = credSource::CredentialsFile,
        .WorkspaceSource = credSource::ConfigFile},
       true},
      {"placeholder key contributes nothing; its workspace still counts",
       {},
       "",
       yaml("${KELDRA_API_KEY}", "", "ws-work"),
       yaml("home-key", "http://home:3", ""),
       {.APIKey = "home-key",
        .APIURL = "http://home:3",
        .Workspace = "ws-work",
        .APIKeySource = credSource::ConfigFile,
        .APIURLSource = credSource::ConfigFile,
        .WorkspaceSource = credSource::ConfigFile},
       true},
      {"the first candidate wins; a later one only fills gaps",
       {{"KELDRA_WORKSPACE", "env-ws"}},
       "",
       yaml("work-key", "", ""),
       yaml("home-key", "http://home:3", "home-ws"),
       {.APIKey = "work-key",
        .APIURL = "http://home:3",
        .Workspace = "env-ws",
        .APIKeySource = credSource::ConfigFile,
        .APIURLSource = credSource::ConfigFile,
        .WorkspaceSource = credSource::Environment},
       true},
      {"an unparsable file is skipped",
       {},
       "",
       "keldra: [unclosed\n",
       yaml("home-key", "", ""),
       {.APIKey = "home-key", .APIURL = kDefaultURL, .APIKeySource = credSource::ConfigFile},
       false,
       true},
      {"all from the environment: files are not read",
       {{"KELDRA_API_KEY", "k"}, {"KELDRA_API_URL", "http://env"}, {"KELDRA_WORKSPACE", "w"}},
       "KELDRA_API_KEY=file\n",
       yaml("cfg", "http://cfg", "cfgws"),
       "",
       {.APIKey = "k",
        .APIURL = "http://env",
        .Workspace = "w",
        .APIKeySource = credSource::Environment,
        .APIURLSource = credSource::Environment,
        .WorkspaceSource = credSource::Environment}},
      {"blank environment values count as unset",
       {{"KELDRA_API_KEY", "   "}},
       "KELDRA_API_KEY=file-key\n",
       "",
       "",
       {.APIKey = "file-key", .APIURL = kDefaultURL, .APIKeySource = credSource::CredentialsFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's directory, so it is emptied first. A file left by the previous
    // case would otherwise supply values that this case expects to be missing.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(home());
    if (!c.credFile.empty()) WriteFile(credFile(), c.credFile, 0600);
    if (!c.work.empty()) WriteFile(workCfg(), c.work);
    if (!c.homeCfg.empty()) WriteFile(homeCfg(), c.homeCfg);
    Credentials got = resolveCredentials(home(), candidates(), envOf(c.env));
    EXPECT_EQ(got.APIKey, c.want.APIKey);
    EXPECT_EQ(got.APIURL, c.want.APIURL);
    EXPECT_EQ(got.Workspace, c.want.Workspace);
    // Comparing the texts makes a failure print readable names. An out-of-range source would also
    // read as "not set" here.
    EXPECT_EQ(credSourceText(got.APIKeySource), credSourceText(c.want.APIKeySource));
    EXPECT_EQ(credSourceText(got.APIURLSource), credSourceText(c.want.APIURLSource));
    EXPECT_EQ(credSourceText(got.WorkspaceSource), credSourceText(c.want.WorkspaceSource));
    std::string wantPath = c.wantWorkAsConfigPath   ? workCfg()
                           : c.wantHomeAsConfigPath ? homeCfg()
                                                    : "";
    EXPECT_EQ(got.ConfigPath, wantPath);
  }
}

TEST_F(Resolve, MCPConfigDiscoveryTriesCandidatesBeforeNames) {
  WriteFile(tmp_.sub("work/mcp-config.example.json"), "{}");
  WriteFile(tmp_.sub("home/.config/harbinet/mcp-config.json"), "{}");
  EXPECT_EQ(resolveCredentials(home(), candidates(), envOf({})).MCPConfigPath,
            tmp_.sub("work/mcp-config.example.json"));
  WriteFile(tmp_.sub("work/mcp-config.json"), "{}");
  EXPECT_EQ(discoverMCPConfig(candidates()), tmp_.sub("work/mcp-config.json"));
  std::filesystem::create_directories(tmp_.sub("dir/mcp-config.json"));  // not a file
  std::vector<std::string> onlyDir = {tmp_.sub("dir/runner.yaml")};
  EXPECT_EQ(discoverMCPConfig(onlyDir), "");
}

TEST(CredSource, Texts) {
  EXPECT_EQ(credSourceText(credSource::NotSet), "not set");
  EXPECT_EQ(credSourceText(credSource::Environment), "environment");
  EXPECT_EQ(credSourceText(credSource::CredentialsFile), "credentials file");
  EXPECT_EQ(credSourceText(credSource::ConfigFile), "config file");
  EXPECT_EQ(credSourceText(credSource::EnteredHere), "entered here");
  // A value outside the enumeration falls back to the "not set" text.
  EXPECT_EQ(credSourceText(static_cast<credSource>(9)), "not set");
}

// Surrounding blanks are trimmed before the placeholder check. Only a value wrapped entirely in
// "${" and "}" becomes empty; "${partial" has no closing brace and is kept as it is.
TEST(UsableCredential, PlaceholdersAreEmpty) {
  EXPECT_EQ(usableCredential("  key  "), "key");
  EXPECT_EQ(usableCredential(" ${KELDRA_API_KEY} "), "");
  EXPECT_EQ(usableCredential("${partial"), "${partial");
}

// Returns the permission bits alone, without the file type. The struct starts zeroed, so a failed
// stat records a failure and returns 0, which matches none of the expected modes.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(CredentialsFile, PathFollowsXdgConfigHome) {
  {
    // The inner scope ends this override before the next one begins. While it is set, the home
    // argument plays no part in the path.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(credentialsFilePath("/home/me"), "/xdg/harbinet/credentials");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(credentialsFilePath("/home/me"), "/home/me/.config/harbinet/credentials");
  // With neither a variable nor a home there is no location, and the empty path is the one
  // saveCredentialsFile refuses further down.
  EXPECT_EQ(credentialsFilePath(""), "");
}

TEST(CredentialsFile, SaveIsOwnerOnlyAndReadsBack) {
  TempDir tmp;
  const std::string path = tmp.sub("cfg/harbinet/credentials");
  ASSERT_TRUE(saveCredentialsFile(path, {"only-key", "", ""}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.sub("cfg/harbinet")), 0700u);
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with(
      "# Harbinet runner credentials — written by `harbinet-runner` interactive setup.\n"));
  // The text ends right after the key line, which shows that the empty URL and workspace write no
  // lines of their own.
  EXPECT_TRUE(
      text.ends_with("# Deleting this file is safe: setup will offer to write it "
                     "again.\nKELDRA_API_KEY=only-key\n"));

  // Over a wider file: narrowed, and never wider at any moment (a new inode replaces it).
  WriteFile(path, "KELDRA_API_KEY=old\n", 0644);
  ASSERT_TRUE(saveCredentialsFile(path, {"k", "http://u", "ws"}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readCredentialsFile(path), (profile::Credentials{"k", "http://u", "ws"}));

  auto none = saveCredentialsFile("", {"k", "", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no credentials path: cannot locate a config home");
  // A value with a line break would add lines of its own: refused.
  EXPECT_FALSE(saveCredentialsFile(path, {"k\nKELDRA_API_URL=http://evil", "", ""}));
}

TEST(CredentialsFile, RememberAndAnnounce) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  std::ostringstream err;
  // A URL without a key is not worth a file: the returned Path stays empty, and announcing that
  // result prints nothing.
  auto nothing = rememberCredentials(tmp.sub("home"), {.APIURL = "http://u"});
  EXPECT_EQ(nothing.Path, "");
  announceRememberedCredentials(nothing, err);
  EXPECT_EQ(err.str(), "");

  auto saved =
      rememberCredentials(tmp.sub("home"), {.APIKey = "k", .APIURL = "http://u", .Workspace = "w"});
  ASSERT_TRUE(saved.Status);
  EXPECT_EQ(saved.Path, tmp.sub("home/.config/harbinet/credentials"));
  announceRememberedCredentials(saved, err);
  EXPECT_EQ(err.str(), "remembered host + key + workspace in " + saved.Path +
                           " (owner-only) — next launch prefills them\n");

  // A home below a file cannot hold the directory.
  WriteFile(tmp.sub("blocked"), "x");
  // A second stream is needed because err still holds the success message, and the check looks at
  // the beginning of the text.
  std::ostringstream err2;
  auto failed = rememberCredentials(tmp.sub("blocked"), {.APIKey = "k"});
  ASSERT_FALSE(failed.Status);
  announceRememberedCredentials(failed, err2);
  EXPECT_TRUE(err2.str().starts_with("warning: could not remember your credentials: creating "))
      << err2.str();
}

}  // namespace
}  // namespace harbinet::credentials
