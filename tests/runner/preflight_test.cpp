/*
 * Each case sets the providers and the forge in a default configuration and hands preflightTools a
 * fake look-up that knows a fixed set of programs. The fake also records the names it is asked
 * for, so the order of the look-ups and the stop at the first missing program are tested along
 * with the message. The last test reads requiredTools directly, without any look-up.
 */
#include "runner/preflight.h"

#include <gtest/gtest.h>

#include <set>

#include "base/look_path.h"
#include "config/config.h"

namespace harbinet::runner {
namespace {

using Strings = std::vector<std::string>;

// The three messages are compared in full, so a change of wording in the preflight must be made
// here too.
const std::string kClaudeMissing =
    "llm.provider=claude-cli requires a \"claude\" binary on PATH but it was not found — "
    "install Claude Code so a `claude` binary is on PATH";
const std::string kCodexMissing =
    "llm.provider=codex-cli requires a \"codex\" binary on PATH but it was not found — "
    "install a stock `codex` (e.g. `brew install --cask codex`) and run `codex login` or set "
    "CODEX_API_KEY";
const std::string kGhMissing =
    "git.forge=github requires a \"gh\" binary on PATH but it was not found — install the "
    "GitHub CLI and run `gh auth login`";

TEST(PreflightTools, Table) {
  struct Case {
    std::string name;
    std::string provider;
    Strings extra;
    std::string forge;
    // Programs the fake look-up finds; any other name fails with ErrNotFound.
    std::set<std::string> onPath;
    Strings looked;     // the names looked up, in order
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"all there", "claude-cli", {}, "github", {"claude", "gh"}, {"claude", "gh"}, ""},
      {"missing agent program stops before gh",
       "claude-cli",
       {},
       "",
       {"gh"},
       {"claude"},
       kClaudeMissing},
      {"empty forge means github", "claude-cli", {}, "", {"claude"}, {"claude", "gh"}, kGhMissing},
      {"gitea needs no gh", "claude-cli", {}, "gitea", {"claude"}, {"claude"}, ""},
      {"the comparison of the forge is exact",
       "claude-cli",
       {},
       "GitHub",
       {"claude"},
       {"claude"},
       ""},
      {"providers in the set's order",
       "codex-cli",
       {"claude-cli"},
       "gitea",
       {"claude"},
       {"codex"},
       kCodexMissing},
      {"a repeated provider is looked up once",
       "claude-cli",
       {"claude-cli"},
       "gitea",
       {"claude"},
       {"claude"},
       ""},
      {"unknown names need no program",
       "mystery",
       {"claude-cli"},
       "gitea",
       {"claude"},
       {"claude"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::defaults();
    cfg.LLM.Provider = c.provider;
    cfg.LLM.ExtraProviders = c.extra;
    cfg.Git.Forge = c.forge;
    Strings looked;
    auto lookPath = [&](std::string_view name) -> base::Result<std::string> {
      // Recorded before the answer, so a program that is missing appears in the list as well.
      looked.emplace_back(name);
      if (c.onPath.contains(std::string(name))) return "/opt/bin/" + std::string(name);
      return base::fail(base::ErrNotFound);
    };
    auto st = preflightTools(cfg, lookPath);
    // With codex-cli first and claude-cli as an extra, only "codex" is looked up: its failure ends
    // the check although claude is there.
    EXPECT_EQ(looked, c.looked);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(PreflightTools, TierProvidersCount) {
  config::Config cfg = config::defaults();
  cfg.LLM.Provider = "claude-cli";
  // A provider named only for a tier needs its program too, listed after the main provider's.
  cfg.LLM.TierProviders = {{"cheap", {"codex-cli"}}};
  cfg.Git.Forge = "gitea";
  Strings tools;
  for (const requiredTool& t : requiredTools(cfg)) tools.push_back(t.bin);
  EXPECT_EQ(tools, (Strings{"claude", "codex"}));
}

}  // namespace
}  // namespace harbinet::runner
