// Stand-in for the claim until the discovery and claim flows land: claims the card for the
// agent and opens its execution.
#include "workloop/loop.h"
#include "workloop/strategy.h"

namespace harbinet::workloop {

// Claims the card first and opens the execution only after the claim succeeded, so a refused claim
// leaves no execution behind. The returned string is the execution ID that failure routing later
// needs to fail the run. Either error comes back wrapped with the name of the call that failed.
base::Result<std::string> DataDrivenStrategy::claimWithConfig(const base::Context& ctx, Loop& loop,
                                                              const DiscoverResult& card) {
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  const std::string agent = loop.AgentID();
  if (auto st = loop.Client().ClaimCard(ctx, ws, card.BoardID, card.CardID, agent); !st) {
    return base::fail(base::wrap("claim_card", st.error()));
  }
  // A strategy that configures no action is logged as "implement_card"; a configured one is passed
  // through unchanged.
  std::string action =
      config_.claim.execution_action.empty() ? "implement_card" : config_.claim.execution_action;
  auto id = loop.Client().LogExecutionStart(ctx, {.agent_id = agent,
                                                  .workspace_slug = ws,
                                                  .action = action,
                                                  .board_id = card.BoardID,
                                                  .card_id = card.CardID,
                                                  .role = config_.role});
  if (!id) return base::fail(base::wrap("log_execution_start", id.error()));
  return *id;
}

}  // namespace harbinet::workloop
