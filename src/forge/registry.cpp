// The forge registry: a table of driver factories keyed by git.forge.
#include "forge/registry.h"

#include "base/text.h"
#include "forge/gitea.h"
#include "forge/github.h"

namespace harbinet::forge::registry {

namespace {

// One client for every Gitea call of the process; the caller's context bounds each call.
std::shared_ptr<const base::HttpClient> sharedHttpClient() {
  // Built on the first Gitea driver, so a GitHub-only process never creates it. Initialization of
  // a local static is thread-safe.
  static const auto client = std::make_shared<const base::HttpClient>();
  return client;
}

// The configuration goes unused here, but the parameter must stay for the function to fit Factory.
base::Result<std::shared_ptr<const Provider>> newGitHub(const config::GitConfig&,
                                                        const git::Manager& manager) {
  return std::make_shared<const github::Driver>(
      std::make_shared<const github::ManagerAdapter>(manager));
}

base::Result<std::shared_ptr<const Provider>> newGitea(const config::GitConfig& git,
                                                       const git::Manager& manager) {
  // Both settings are tested before the driver is built, so a missing one stops New instead of
  // surfacing at the first forge call.
  if (git.ForgeBaseURL.empty()) {
    return base::fail("git.forge=gitea requires git.forge_base_url (the Gitea instance root)");
  }
  if (git.ForgeToken.empty()) {
    return base::fail("git.forge=gitea requires git.forge_token (a Gitea access token)");
  }
  return std::make_shared<const gitea::Driver>(git.ForgeBaseURL, git.ForgeToken, sharedHttpClient(),
                                               manager);
}

}  // namespace

// A local static is ready whenever it is first asked for, whatever the initialization order of
// other globals.
const std::map<std::string, Factory, std::less<>>& Drivers() {
  static const std::map<std::string, Factory, std::less<>> table = {{"github", newGitHub},
                                                                    {"gitea", newGitea}};
  return table;
}

base::Result<std::shared_ptr<const Provider>> New(const config::Config& cfg,
                                                  const git::Manager& manager) {
  // An empty setting becomes "github"; "GitHub" is looked up as written and fails.
  const std::string kind = cfg.Git.Forge.empty() ? "github" : cfg.Git.Forge;
  const auto& table = Drivers();
  auto it = table.find(kind);
  if (it == table.end()) {
    // The supported kinds are spelled out by hand, so a new table entry needs a change here too.
    return base::fail("unknown git.forge " + base::quote(kind) + " (supported: github, gitea)");
  }
  return it->second(cfg.Git, manager);
}

}  // namespace harbinet::forge::registry
