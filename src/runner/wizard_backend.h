// The wizard's operations on the platform: connecting, listing workspaces and boards (each
// board enriched with its loop and pipeline state, at most six at a time), on a client that
// the operator can re-target by editing the URL and key.
//
//   runner::WizardBackend backend(url, key);
//   auto id = runner::connectIdentity(ctx, *backend.client());
//   auto boards = runner::loadBoards(ctx, *backend.client(), "acme");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keldra/client.h"
#include "wizard/deps.h"

namespace harbinet::runner {

// Boards enriched at the same time, at most.
inline constexpr size_t kBoardEnrichLimit = 6;

// Holds the current platform client; Retarget replaces it whole, and callers keep the
// client they took for the length of their call.
class WizardBackend {
 public:
  WizardBackend(std::string url, std::string key) { Retarget(url, key); }
  void Retarget(const std::string& url, const std::string& key);
  std::shared_ptr<keldra::Client> client() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<keldra::Client> client_;
};

// Init, then the identity: the user, and for an agent key its name, allowed workspaces,
// team name and role and the budget note. A deactivated agent: "agent %q is deactivated on
// the platform".
[[nodiscard]] base::Result<wizard::Identity> connectIdentity(const base::Context& ctx,
                                                             keldra::Client& client);

// "$%.2f of $%.2f remaining", or "$%.2f spent" when the platform gives no remaining figure;
// empty when the budget cannot be read.
std::string budgetNote(const base::Context& ctx, const keldra::Client& client);

[[nodiscard]] base::Result<std::vector<wizard::WorkspaceChoice>> loadWorkspaces(
    const base::Context& ctx, const keldra::Client& client);

// The workspace's boards in the listing's order, each enriched (never failing: a read that
// fails leaves its fields at zero). `limit` boards at most are enriched at once.
[[nodiscard]] base::Result<std::vector<wizard::BoardChoice>> loadBoards(
    const base::Context& ctx, const keldra::Client& client, const std::string& workspace,
    size_t limit = kBoardEnrichLimit);

void enrichBoardChoice(const base::Context& ctx, const keldra::Client& client,
                       const std::string& workspace, wizard::BoardChoice& board);

}  // namespace harbinet::runner
