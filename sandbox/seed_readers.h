// Entries that both a seed file and the control surface take, read strictly.
//
//   auto a = readApproval(entry, "approvals[0]", state, now);
//   auto repo = readRepo(entry, "workspaces[0].boards[0].repos[0]", seedDir);
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

// {"id", "workspace" (a slug; may be left out when there is one workspace), "card_id",
// "status" (pending by default), "category", "risk_score", "action_description",
// "decision_reason", "expires_at" (an hour from now by default), "created_at"}. References
// are checked against s.
[[nodiscard]] base::Result<Approval> readApproval(const nlohmann::json& entry,
                                                  const std::string& where, const State& s,
                                                  const std::string& now);

// {"id", "name", "slug", "url", "default_branch", "provider", "require_branch_protection",
// "integration_branch"}. A url without "scheme://" is a path of a local bare repository
// (relative to baseDir) and is served as its absolute path; a file:// URL must name a
// local bare repository too; other URLs are served as written.
[[nodiscard]] base::Result<GitRepo> readRepo(const nlohmann::json& entry, const std::string& where,
                                             const std::string& baseDir);

}  // namespace harbinet::sandbox
