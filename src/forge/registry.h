// Choosing the forge driver from the runner configuration, once, when the work loop is
// built: git.forge names it ("github" when empty; exact and case-sensitive).
//
//   auto forge = forge::registry::New(cfg, manager);
//   if (!forge) return base::fail(base::wrap("selecting forge", forge.error()));
//
// The table maps each forge kind to a function that builds its driver; "gitea" needs
// git.forge_base_url and git.forge_token, "github" uses neither (gh logs in with the role
// tokens the manager carries). The manager must outlive the driver.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "forge/provider.h"
#include "git/manager.h"

namespace harbinet::forge::registry {

using Factory = std::function<base::Result<std::shared_ptr<const Provider>>(
    const config::GitConfig& git, const git::Manager& manager)>;

// The drivers by kind: "github" and "gitea".
const std::map<std::string, Factory, std::less<>>& Drivers();

[[nodiscard]] base::Result<std::shared_ptr<const Provider>> New(const config::Config& cfg,
                                                                const git::Manager& manager);

}  // namespace harbinet::forge::registry
