/*
 * Runs the profile store against a real directory tree and checks both its return values and what
 * is left on disk: names, file modes, contents and error texts. The fixture points XDG_CONFIG_HOME
 * at a temporary directory and takes the root from DefaultRoot, so the store works where a normal
 * start would look. Tests arrange files either through the store or directly, the latter for
 * states that the store would not produce, such as link loops, stray files and the older layout
 * with its files straight under the root. Many expected messages have the form operation, path,
 * reason, so a change of wording or of the step that fails first shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profile/credentials.h"
#include "profile/profile.h"
#include "testing/temp_dir.h"

namespace harbinet::profile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Gives the permission bits together with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// comparison. Links are followed.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesOf(const std::vector<Profile>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p.Name);
  return names;
}

// A configuration home in a temporary XDG_CONFIG_HOME, found the way the runner finds it.
class StoreTest : public ::testing::Test {
 protected:
  // The order of the members carries this: the variable must be set before DefaultRoot reads it,
  // and the store needs the finished root. The umask belongs to the whole process, so it is fixed
  // at 022 here to make modes such as 0644 predictable, and the previous value is kept for the
  // destructor.
  StoreTest()
      : xdg_("XDG_CONFIG_HOME", dir_.sub("xdg")),
        root_(DefaultRoot()),
        store_(root_),
        mask_(::umask(022)) {}
  ~StoreTest() override { ::umask(mask_); }

  fs::path at(const std::string& rel) const { return fs::path(root_) / rel; }

  TempDir dir_;
  ScopedEnv xdg_;
  std::string root_;
  Store store_;
  mode_t mask_;
};

TEST_F(StoreTest, RootIsTheConfigurationHome) {
  EXPECT_EQ(root_, dir_.sub("xdg/harbinet"));
  EXPECT_EQ(store_.ConfigPath("p"), root_ + "/profiles/p/runner.yaml");
  EXPECT_EQ(store_.CredentialsPath("p"), root_ + "/profiles/p/credentials");
  EXPECT_EQ(store_.MCPConfigPath("p"), root_ + "/profiles/p/mcp-config.json");
}

TEST_F(StoreTest, InvalidNamesAreRefusedEverywhere) {
  // The last name is built with an explicit length of 3, since a plain literal would end at the
  // zero byte and become the valid name "a".
  const std::string names[] = {"", ".hidden", "..", "a/b", "a\\b", "/abs", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    EXPECT_FALSE(ValidName(name)) << name;
    auto loaded = store_.Load(name);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_TRUE(base::is(loaded.error(), ErrInvalidName)) << loaded.error().message();
    auto saved = store_.Save(name, {}, "", "");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(base::is(saved.error(), ErrInvalidName));
    auto over = store_.SaveOverwrite(name, {}, "", "");
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(base::is(over.error(), ErrInvalidName));
    auto deleted = store_.Delete(name);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(base::is(deleted.error(), ErrInvalidName));
  }
  EXPECT_EQ(store_.Load(".x").error().message(), "invalid profile name: \".x\"");
  // Not even the saving calls created the directory, so the name is refused before the disk is
  // changed.
  EXPECT_FALSE(fs::exists(at("profiles")));
  for (const std::string name : {"a", "acme@api", "acme@api-2", "x.y", "-"}) {
    EXPECT_TRUE(ValidName(name)) << name;
  }
}

// An unknown name and an invalid name are separate errors, and callers can tell them apart with
// base::is.
TEST_F(StoreTest, LoadOfAnUnknownNameIsNotFound) {
  auto p = store_.Load("nope");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::is(p.error(), ErrProfileNotFound));
  EXPECT_FALSE(base::is(p.error(), ErrInvalidName));
  EXPECT_EQ(p.error().message(), "profile not found: \"nope\"");
  // Only a missing entry is unknown. A stray file is skipped by listing, but looked up by
  // name it is found, and reading its runner.yaml fails later with the file's own error.
  WriteFile(at("profiles/stray"), "x");
  p = store_.Load("stray");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Credentials, Credentials{});
  EXPECT_TRUE(store_.List()->empty());
}

TEST_F(StoreTest, SaveWritesTheLayoutWithItsModes) {
  // All three fields are filled so that the comparison after loading covers the full round trip
  // through the credentials file.
  const Credentials creds{"kld_key", "https://api.keldra.example", "acme"};
  ASSERT_TRUE(store_.Save("acme", creds, "runner: yaml\n", "{\"mcp\":1}\n"));
  EXPECT_EQ(modeOf(at("profiles/acme")), 0700u);
  EXPECT_EQ(modeOf(at("profiles")), 0700u);
  EXPECT_EQ(modeOf(at("profiles/acme/runner.yaml")), 0644u);
  EXPECT_EQ(modeOf(at("profiles/acme/credentials")), 0600u);
  EXPECT_EQ(modeOf(at("profiles/acme/mcp-config.json")), 0600u);
  EXPECT_EQ(ReadFile(at("profiles/acme/runner.yaml")), "runner: yaml\n");
  EXPECT_EQ(ReadFile(at("profiles/acme/mcp-config.json")), "{\"mcp\":1}\n");
  EXPECT_EQ(ReadFile(at("profiles/acme/credentials")), *RenderCredentials(creds));
  // Nothing but the three files: no temporary file is left behind.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(at("profiles/acme"))) {
    files.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"credentials", "mcp-config.json", "runner.yaml"}));

  auto loaded = store_.Load("acme");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Name, "acme");
  EXPECT_EQ(loaded->Dir, at("profiles/acme").string());
  EXPECT_EQ(loaded->Credentials, creds);
}

TEST_F(StoreTest, SaveOverAnExistingProfileFailsAndChangesNothing) {
  ASSERT_TRUE(store_.Save("acme", {"k1", "", "w"}, "one\n", "{1}"));
  // Key, YAML and MCP text all differ from the first save, so a partial write of any of the three
  // files would be seen below.
  auto st = store_.Save("acme", {"k2", "", "w"}, "two\n", "{2}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), ErrProfileExists));
  EXPECT_EQ(st.error().message(), "profile already exists: \"acme\"");
  EXPECT_EQ(ReadFile(at("profiles/acme/runner.yaml")), "one\n");
  EXPECT_EQ(ReadFile(at("profiles/acme/mcp-config.json")), "{1}");
  EXPECT_EQ(store_.Load("acme")->Credentials.APIKey, "k1");
}

TEST_F(StoreTest, SaveOverwriteReplacesAllFilesAndNarrowsSecrets) {
  ASSERT_TRUE(store_.Save("acme", {"k1", "", "w"}, "one\n", "{1}"));
  // The modes are changed by hand first. The two files that hold secrets must come back to 0600
  // from 0644 and 0666, which shows that overwriting does not simply inherit the mode of the old
  // file.
  fs::permissions(at("profiles/acme/credentials"), fs::perms(0644));
  fs::permissions(at("profiles/acme/mcp-config.json"), fs::perms(0666));
  fs::permissions(at("profiles/acme/runner.yaml"), fs::perms(0640));
  ASSERT_TRUE(store_.SaveOverwrite("acme", {"k2", "u", "w2"}, "two\n", "{2}"));
  EXPECT_EQ(ReadFile(at("profiles/acme/runner.yaml")), "two\n");
  EXPECT_EQ(ReadFile(at("profiles/acme/mcp-config.json")), "{2}");
  EXPECT_EQ(store_.Load("acme")->Credentials, (Credentials{"k2", "u", "w2"}));
  EXPECT_EQ(modeOf(at("profiles/acme/credentials")), 0600u);
  EXPECT_EQ(modeOf(at("profiles/acme/mcp-config.json")), 0600u);
  // Not a secret: the owner's choice of mode is kept.
  EXPECT_EQ(modeOf(at("profiles/acme/runner.yaml")), 0640u);
  // And it creates a profile that does not exist yet.
  ASSERT_TRUE(store_.SaveOverwrite("fresh", {}, "", ""));
  EXPECT_TRUE(store_.Load("fresh").has_value());
}

TEST_F(StoreTest, SaveWithABadCredentialValueWritesNothing) {
  // Written out as it stands, the line break would end the key line and make the rest read as a
  // separate KELDRA_API_URL entry. The value must be refused as a whole.
  const Credentials bad{"k\nKELDRA_API_URL=x", "", ""};
  for (bool overwrite : {false, true}) {
    auto st = overwrite ? store_.SaveOverwrite("acme", bad, "y", "m")
                        : store_.Save("acme", bad, "y", "m");
    ASSERT_FALSE(st.has_value()) << overwrite;
    // The directory itself must be absent, not just its files: a leftover one would make the later
    // plain Save fail with ErrProfileExists.
    EXPECT_FALSE(fs::exists(at("profiles/acme"))) << overwrite;
  }
  // Nothing is left in the way of saving the corrected value.
  ASSERT_TRUE(store_.Save("acme", {"k", "", ""}, "y", "m"));
}

TEST_F(StoreTest, ProfileWithoutCredentialsLoadsEmpty) {
  // A bare directory is enough to be a profile; a missing credentials file means empty
  // credentials, not an error.
  fs::create_directories(at("profiles/bare"));
  auto p = store_.Load("bare");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Credentials, Credentials{});
}

TEST_F(StoreTest, ListOrdersByNameAndSkipsWhatIsNotAProfile) {
  for (const std::string name : {"zeta", "Alpha", "beta", "_under"}) {
    fs::create_directories(at("profiles/" + name));
  }
  fs::create_directories(at("profiles/.hidden"));
  WriteFile(at("profiles/file"), "not a profile");
  // Links are judged by what they lead to: the dangling and the looping one are skipped without
  // failing the whole listing, while the one that leads to a directory is listed under its own
  // name.
  fs::create_symlink(at("profiles/missing"), at("profiles/dangling"));
  fs::create_symlink(at("profiles/loop"), at("profiles/loop"));
  fs::create_directory_symlink(at("profiles/beta"), at("profiles/linked"));
  auto list = store_.List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The order is by byte value, not alphabetical: "A" is 0x41, "_" is 0x5F and "b" is 0x62, so
  // _under stands between Alpha and beta.
  EXPECT_EQ(namesOf(*list),
            (std::vector<std::string>{"Alpha", "_under", "beta", "linked", "zeta"}));

  // Reading the looping entry by name gives an error, not a crash.
  auto loop = store_.Load("loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(),
            "stat " + at("profiles/loop").string() + ": too many levels of symbolic links");
}

TEST_F(StoreTest, EmptyStoreListsNothing) {
  auto list = store_.List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
  // Listing an empty store is a pure read and must not create the directory.
  EXPECT_FALSE(fs::exists(at("profiles")));
}

TEST_F(StoreTest, LegacyLayoutMigratesIntoDefault) {
  WriteFile(at("runner.yaml"), "legacy: yaml\n", 0644);
  // The listing itself triggers the migration, and its result already contains the new profile.
  auto list = store_.List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(namesOf(*list), std::vector<std::string>{"default"});
  EXPECT_EQ((*list)[0].Credentials, Credentials{});
  EXPECT_EQ(ReadFile(at("profiles/default/runner.yaml")), "legacy: yaml\n");
  EXPECT_EQ(modeOf(at("profiles/default")), 0700u);
  // Files that the old layout did not have are not made up as empty ones.
  EXPECT_FALSE(fs::exists(at("profiles/default/credentials")));
  EXPECT_FALSE(fs::exists(at("profiles/default/mcp-config.json")));
  EXPECT_TRUE(fs::exists(at("runner.yaml")));  // the original stays
}

TEST_F(StoreTest, LegacyMigrationCopiesEveryFileWithItsMode) {
  // The old files are all 0644 here, so the 0600 expected below for the credentials and the MCP
  // file comes from the store and is not copied from the source.
  WriteFile(at("credentials"), "KELDRA_API_KEY=legacy\nKELDRA_WORKSPACE=w\n", 0644);
  WriteFile(at("runner.yaml"), "r\n", 0644);
  WriteFile(at("mcp-config.json"), "{}", 0644);
  auto p = store_.Load("default");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Credentials, (Credentials{"legacy", "", "w"}));
  EXPECT_EQ(modeOf(at("profiles/default/credentials")), 0600u);
  EXPECT_EQ(modeOf(at("profiles/default/runner.yaml")), 0644u);
  EXPECT_EQ(modeOf(at("profiles/default/mcp-config.json")), 0600u);

  // Deleting the migrated profile is final: the originals stay, but "default" does not
  // come back from them.
  ASSERT_TRUE(store_.Delete("default"));
  EXPECT_FALSE(fs::exists(at("profiles/default")));
  auto list = store_.List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(store_.Load("default").has_value());
  EXPECT_TRUE(fs::exists(at("credentials")));
}

TEST_F(StoreTest, NoMigrationOnceAProfileExists) {
  ASSERT_TRUE(store_.Save("mine", {}, "", ""));
  // The old file is added only after the profile exists, so the listing meets both at once and
  // must leave the old file alone.
  WriteFile(at("runner.yaml"), "legacy\n");
  auto list = store_.List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(namesOf(*list), std::vector<std::string>{"mine"});
  EXPECT_FALSE(fs::exists(at("profiles/default")));
}

// None of the three entries yields a copy, and the listing still succeeds with no default profile.
// The link to /dev/zero matters most: a copy that read until the end of the file would never
// return.
TEST_F(StoreTest, UnreadableLegacyFilesAreSkipped) {
  fs::create_directories(at("credentials"));  // a directory cannot be read as a file
  fs::create_symlink(at("mcp-config.json"), at("mcp-config.json"));  // a loop
  fs::create_symlink("/dev/zero", at("runner.yaml"));                // never ends
  auto list = store_.List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, Delete) {
  ASSERT_TRUE(store_.Save("gone", {"k", "", ""}, "y", "m"));
  ASSERT_TRUE(store_.Delete("gone"));
  EXPECT_FALSE(fs::exists(at("profiles/gone")));
  EXPECT_TRUE(store_.Delete("gone").has_value());  // missing is no error
  // A linked profile: the link goes, what it points at stays.
  fs::create_directories(dir_.path() / "elsewhere");
  WriteFile(dir_.path() / "elsewhere/runner.yaml", "keep");
  fs::create_directory_symlink(dir_.path() / "elsewhere", at("profiles/link"));
  ASSERT_TRUE(store_.Delete("link"));
  EXPECT_EQ(ReadFile(dir_.path() / "elsewhere/runner.yaml"), "keep");
}

// No field is normalised: a trailing slash in the URL or a different letter case is a different
// value. Profiles b and c hold the same credentials, so the second case also settles which of two
// equal matches wins.
TEST_F(StoreTest, MatchComparesAllThreeExactly) {
  ASSERT_TRUE(store_.Save("a", {"k", "https://h", "w"}, "", ""));
  ASSERT_TRUE(store_.Save("b", {"k", "https://h/", "w"}, "", ""));
  ASSERT_TRUE(store_.Save("c", {"k", "https://h/", "w"}, "", ""));
  struct Case {
    Credentials creds;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"k", "https://h", "w"}, "a"},
      {{"k", "https://h/", "w"}, "b"},  // first in List order
      {{"k", "https://h//", "w"}, std::nullopt},
      {{"K", "https://h", "w"}, std::nullopt},
      {{"k", "https://h", "W"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = store_.Match(c.creds);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    std::optional<std::string> got;
    // Finding no match is a success with an empty inner value, so it is tested apart from the
    // error check above.
    if (*m) got = (*m)->Name;
    EXPECT_EQ(got, c.want) << c.creds.APIURL;
  }
}

TEST_F(StoreTest, SuggestName) {
  struct Case {
    std::string url, workspace, want;
  };
  const Case cases[] = {
      {"https://api.keldra.example:8443/v1", "acme", "acme@api"},
      {"http://localhost:8000", "acme", "acme@localhost"},
      {"https://user:pw@Host.Example/", "acme", "acme@Host"},
      {"http://[::1]:8000", "acme", "acme@::1"},
      {"http://10.0.0.5:8000", "acme", "acme@10"},
      {"", "acme", "acme"},
      {"api.keldra.example", "acme", "acme"},
      {"localhost:8000", "acme", "acme"},
      {"http://host:port/", "acme", "acme"},
      {"http://exa mple.com/", "acme", "acme"},
      {"http://[::1/", "acme", "acme"},
      // A scheme-relative URL still names its host; a third slash ends the authority.
      {"//api.keldra.example:8000", "acme", "acme@api"},
      {"///api.keldra.example", "acme", "acme"},
      {"http:api.keldra.example", "acme", "acme"},
      {"1http://api.keldra.example", "acme", "acme"},
      {"http://api.keldra.example?next=a.b:c", "acme", "acme@api"},
      // Hosts are checked and decoded the way a URL parser does it.
      {"http://a{b.example/", "acme", "acme"},
      {"http://us er@api.example/", "acme", "acme"},
      {"http://%C3%A9t%C3%A9.example/", "acme", "acme@\u00e9t\u00e9"},
      {"http://%41pi.example/", "acme", "acme"},
      {"http://api%2.example/", "acme", "acme"},
  };
  for (const auto& c : cases) {
    auto name = store_.SuggestName({"k", c.url, c.workspace});
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_EQ(*name, c.want) << c.url;
  }
}

// Numbering starts at 2 and goes up to the first free name: the bare name is a profile, -2 is a
// file and -3 a link to nowhere, so -4 is next. A check that followed links would wrongly take -3
// as free.
TEST_F(StoreTest, SuggestNameSkipsTakenNames) {
  const Credentials creds{"k", "https://api.keldra.example:8443", "acme"};
  ASSERT_TRUE(store_.Save("acme@api", creds, "", ""));
  EXPECT_EQ(*store_.SuggestName(creds), "acme@api-2");
  WriteFile(at("profiles/acme@api-2"), "a file counts too");
  fs::create_symlink(at("nowhere"), at("profiles/acme@api-3"));  // so does a dangling link
  EXPECT_EQ(*store_.SuggestName(creds), "acme@api-4");
}

TEST_F(StoreTest, UnwritableRootGivesCleanErrors) {
  // Permission bits do not stop root, so the root is placed under a regular file.
  WriteFile(dir_.path() / "blocker", "x");
  const std::string root = dir_.sub("blocker/harbinet");
  Store store(root);
  const std::string profiles = root + "/profiles";

  auto saved = store.Save("acme", {"k", "", ""}, "y", "m");
  ASSERT_FALSE(saved.has_value());
  // Save fails on the shared profiles directory, whereas SaveOverwrite below names the profile's
  // own directory; the texts differ because the failing step does.
  EXPECT_EQ(saved.error().message(), "mkdir " + profiles + ": not a directory");
  auto over = store.SaveOverwrite("acme", {"k", "", ""}, "y", "m");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "mkdir " + profiles + "/acme: not a directory");
  auto list = store.List();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "open " + profiles + ": not a directory");
  auto loaded = store.Load("acme");
  ASSERT_FALSE(loaded.has_value());
  // A store that cannot be read must not look like one that merely lacks the profile.
  EXPECT_FALSE(base::is(loaded.error(), ErrProfileNotFound));
  auto match = store.Match({});
  EXPECT_FALSE(match.has_value());
  // With no URL the candidate is the bare workspace, and the unreadable store does not turn the
  // suggestion into an error.
  EXPECT_EQ(*store.SuggestName({"k", "", "acme"}), "acme");
}

TEST_F(StoreTest, UnwritableProfileFilesGiveCleanErrors) {
  // The profile directory exists, but a directory sits where runner.yaml goes.
  fs::create_directories(at("profiles/acme/runner.yaml"));
  // The rename in the message shows that new content is moved into place over the old name. It
  // fails here because a file cannot replace a directory, and the credentials must not have been
  // written by then.
  auto st = store_.SaveOverwrite("acme", {"k", "", ""}, "y", "m");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "rename " + at("profiles/acme/runner.yaml").string() + ": is a directory");
  EXPECT_FALSE(fs::exists(at("profiles/acme/credentials")));
}

TEST_F(StoreTest, LoopingProfilesDirectoryGivesACleanError) {
  // The root must exist before the link can be placed in it. The link then points at itself, so
  // resolving it cannot end.
  fs::create_directories(root_);
  fs::create_symlink(at("profiles"), at("profiles"));
  auto list = store_.List();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(),
            "open " + at("profiles").string() + ": too many levels of symbolic links");
  auto st = store_.Save("acme", {}, "", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "mkdir " + at("profiles").string() + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace harbinet::profile
