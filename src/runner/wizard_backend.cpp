// The platform side of the wizard.
#include "runner/wizard_backend.h"

#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "doctor/gather.h"
#include "tui/state_notes.h"

namespace harbinet::runner {

// The new client is built before the lock is taken, so mu_ covers only the pointer swap. Calls
// already running on the old client keep it alive through their own shared_ptr and finish against
// the old address.
void WizardBackend::Retarget(const std::string& url, const std::string& key) {
  auto c = std::make_shared<keldra::Client>(url, key);
  std::lock_guard lock(mu_);
  client_ = std::move(c);
}

// Returns a copy of the pointer, so the caller's client survives a Retarget that happens
// meanwhile.
std::shared_ptr<keldra::Client> WizardBackend::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

// A failed query gives an empty note instead of an error, so connectIdentity still succeeds
// without budget data.
std::string budgetNote(const base::Context& ctx, const keldra::Client& client) {
  auto b = client.GetBudgetStatus(ctx);
  if (!b) return "";
  return doctor::budgetText(*b);
}

// Init must succeed before the user and agent are read. Without an agent the identity carries just
// the user and the budget note.
base::Result<wizard::Identity> connectIdentity(const base::Context& ctx, keldra::Client& client) {
  if (auto st = client.Init(ctx); !st) return base::fail(st.error());
  wizard::Identity id;
  id.User = client.user_id();
  if (auto agent = client.agent()) {
    id.AgentName = agent->name;
    id.AllowedWorkspaces = agent->allowed_workspaces;
    if (agent->team_membership) {
      id.TeamName = agent->team_membership->team_name;
      id.TeamRole = agent->team_membership->role;
    }
    // A deactivated agent fails the whole connection even though Init succeeded, and the budget is
    // then not queried.
    if (!agent->is_active) {
      return base::fail(
          base::Error("agent " + base::quote(agent->name) + " is deactivated on the platform"));
    }
  }
  id.BudgetNote = budgetNote(ctx, client);
  return id;
}

base::Result<std::vector<wizard::WorkspaceChoice>> loadWorkspaces(const base::Context& ctx,
                                                                  const keldra::Client& client) {
  auto list = client.ListWorkspaces(ctx);
  if (!list) return base::fail(list.error());
  std::vector<wizard::WorkspaceChoice> out;
  for (const auto& w : *list) out.push_back({w.id, w.name, w.slug});
  return out;
}

// Each query stands alone: one that fails leaves its fields as they were and the rest still run,
// so a board is shown with whatever could be read. Nothing is reported to the caller.
void enrichBoardChoice(const base::Context& ctx, const keldra::Client& client,
                       const std::string& workspace, wizard::BoardChoice& b) {
  if (auto loop = client.GetBoardLoop(ctx, workspace, b.ID)) {
    b.LoopConfigured = true;
    b.LoopEnabled = loop->enabled;
    b.LoopProvider = loop->provider;
    b.LoopModel = loop->model;
    b.LoopBudgetUSD = loop->budget_usd;
    // The budget becomes what is left: 20 configured and 5 spent gives 15, while 25 spent gives 0,
    // not -5. If the history cannot be read, the full configured budget stays.
    if (auto history = client.GetLoopHistory(ctx, workspace, b.ID)) {
      b.LoopBudgetUSD = std::max(loop->budget_usd - history->spent_usd, 0.0);
    }
  }
  if (auto status = client.GetLoopStatus(ctx, workspace, b.ID)) b.LoopState = status->state;
  if (auto ready = client.GetLoopReadiness(ctx, workspace, b.ID)) {
    b.ReadyCount = static_cast<int>(ready->ready_count);
    b.BlockedCount = static_cast<int>(ready->blocked_count);
    b.Actionable = ready->actionable;
  }
  if (auto repos = client.ListGitRepos(ctx, workspace, b.ID)) {
    b.RepoCount = static_cast<int>(repos->size());
  }
  if (auto columns = client.GetBoard(ctx, workspace, b.ID)) {
    for (const auto& c : *columns) {
      // One column with a type is enough to count the pipeline as configured.
      if (!c.column_type.empty()) b.PipelineConfigured = true;
    }
  }
  // Both notes come last because they are derived from the fields the queries above filled in.
  b.StateNote = tui::StateNoteFor(b.LoopState, b.LoopEnabled, b.LoopConfigured, b.Actionable,
                                  b.ReadyCount, b.BlockedCount, b.RepoCount);
  b.PipelineNote =
      tui::PipelineStateNoteFor(b.PipelineConfigured, b.ReadyCount, b.BlockedCount, b.RepoCount);
}

// Only a failure to list the boards is an error. The boards keep the platform's order, whichever
// task finishes first.
base::Result<std::vector<wizard::BoardChoice>> loadBoards(const base::Context& ctx,
                                                          const keldra::Client& client,
                                                          const std::string& workspace,
                                                          size_t limit) {
  auto list = client.ListBoards(ctx, workspace);
  if (!list) return base::fail(list.error());
  std::vector<wizard::BoardChoice> out;
  for (const auto& b : *list) {
    wizard::BoardChoice c;
    c.ID = b.id;
    c.Name = b.name;
    c.Slug = b.slug;
    out.push_back(std::move(c));
  }
  // Each task writes only its own board; a counting gate keeps `limit` of them running.
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<std::jthread> tasks;
  tasks.reserve(out.size());
  // The vector is complete before the first task starts: the tasks hold pointers to its elements,
  // and a later push_back could move them.
  for (auto& board : out) {
    {
      std::unique_lock lock(mu);
      // A limit of 0 is raised to 1, since otherwise this wait would never end. With a limit of 4
      // and 10 boards, the fifth task starts once one of the first four is done.
      cv.wait(lock, [&] { return running < std::max<size_t>(limit, 1); });
      // Counted here and not in the task, so that a thread not yet scheduled already holds its
      // place.
      ++running;
    }
    tasks.emplace_back([&, b = &board] {
      enrichBoardChoice(ctx, client, workspace, *b);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  // Must come before the return: a task still running would write to boards that are being handed
  // to the caller.
  tasks.clear();  // joins them all
  return out;
}

}  // namespace harbinet::runner
