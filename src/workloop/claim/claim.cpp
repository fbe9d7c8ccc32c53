// Claiming the card in hand (hero or helper) and opening its execution; giving a held card
// back; asking the forge whether the card's pull request is already merged.

#include "workloop/claim/claim.h"

#include <algorithm>

#include "forge/provider.h"
#include "keldra/api_error.h"
#include "git/manager.h"
#include "telemetry/logger.h"
#include "workloop/claim/execution_text.h"
#include "workloop/loop/loop.h"
#include "workloop/agent/routing.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

namespace {

constexpr std::string_view kHero = "hero";
constexpr std::string_view kHelper = "helper";

}  // namespace

// The card is joined first and the execution opened second, so a refused hero claim leaves no
// execution behind. The string returned is the one LogExecutionStartWithLLM gives for the new
// execution.
base::Result<std::string> DataDrivenStrategy::claimWithConfig(const base::Context& ctx, Loop& loop,
                                                              const DiscoverResult& card) const {
  const keldra::Client& client = loop.Client();
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  auto agent = client.agent();
  const std::string agentID = agent ? agent->id : std::string();
  const std::string& participant = config_.claim.participant_role;
  // prompt_slug, model and provider are left unset here; the hero branch fills them in, and a
  // helper's execution starts without them.
  keldra::ExecutionStart start{
      .agent_id = agentID,
      .workspace_slug = ws,
      .action = config_.claim.execution_action,
      .board_id = card.BoardID,
      .card_id = card.CardID,
      .input_summary = executionLogDescription(config_) + ": " + card.CardID,
      .role = config_.role,
  };

  // The card is this agent's now; left so when its execution cannot be opened, no one
  // would work it.
  auto openExecution = [&]() -> base::Result<std::string> {
    auto exec = client.LogExecutionStartWithLLM(ctx, start);
    if (exec) return exec;
    // card is const and releaseCard ignores a card not marked Held, so a marked copy is passed.
    DiscoverResult held = card;
    held.Held = true;
    releaseCard(ctx, loop, held, "execution could not be opened");
    // The caller gets the error from opening the execution; a failed release is only logged by
    // releaseCard.
    return base::fail(base::wrap("log_execution_start", exec.error()));
  };

  if (participant == kHero) {
    if (auto st = client.ClaimCard(ctx, ws, card.BoardID, card.CardID, agentID); !st) {
      return base::fail(base::wrap("claim_card", st.error()));
    }
    // A card without routing gets an empty one, which makes the model come from the runner's own
    // configuration.
    const keldra::AssignmentLLM routing = card.AssignmentLLM.value_or(keldra::AssignmentLLM{});
    // Resolved by the same routing rules as the run itself, so that the execution records the
    // provider and model that will do the work.
    const ProviderModel run =
        resolvedProviderModel(loop.Config(), loop.Providers(), loop.DefaultProvider(),
                              config_.role, config_.llm.stage, routing);
    start.prompt_slug = routing.prompt_slug;
    start.model = run.model;
    start.provider = run.provider;
    return openExecution();
  }

  if (participant == kHelper) {
    // A failure here does not stop the helper, which may already be on the card from an earlier
    // tick; the execution is opened either way.
    if (auto st = client.AddCardParticipant(ctx, ws, card.BoardID, card.CardID, agentID, kHelper,
                                            agentID, config_.claim.pipeline_role);
        !st) {
      log::warn("claim helper: add_participant failed (may already exist)",
                {{"role", config_.role}, {"error", st.error()}});
    }
    return openExecution();
  }

  // Any other participant_role ends here before the platform has been changed.
  return base::fail("unknown participant_role: " + participant);
}

void DataDrivenStrategy::releaseCard(const base::Context& ctx, Loop& loop,
                                     const DiscoverResult& card, std::string_view why) const {
  if (!card.Held || card.CardID.empty()) return;
  // With no ID to remove, removeSelfFromCard would report success, and "card released" would be
  // logged for a card nobody left.
  if (releaseParticipantID(loop.Client()).empty()) return;
  auto st = removeSelfFromCard(ctx, loop.Client(), loop.Config().Keldra.WorkspaceSlug,
                               card.BoardID, card.CardID);
  if (!st) {
    log::warn("failed to release card",
              {{"card_id", card.CardID}, {"reason", why}, {"error", st.error()}});
    return;
  }
  log::info("card released", {{"card_id", card.CardID}, {"reason", why}, {"role", config_.role}});
}

// The result is empty when neither ID is known, so callers must test for that.
std::string releaseParticipantID(const keldra::Client& client) {
  auto agent = client.agent();
  if (agent && !agent->id.empty()) return agent->id;
  return client.user_id();
}

// Removes the runner under its agent ID first, and under its platform user only when the card
// proves to be held that way. For agent "a1" and user "u1", a 404 for "a1" leads to a look at the
// card, and "u1" is removed if it is the hero there with no agent named.
base::Status removeSelfFromCard(const base::Context& ctx, const keldra::Client& client,
                               std::string_view ws, std::string_view boardID,
                               std::string_view cardID) {
  const std::string who = releaseParticipantID(client);
  if (who.empty()) return {};
  auto st = client.RemoveCardParticipant(ctx, ws, boardID, cardID, who);
  const std::string user = client.user_id();
  // Stops on success, and also when there is no second ID to try: the user is unknown or was the
  // one just tried.
  if (st || user.empty() || user == who) return st;
  const auto* api = base::as<keldra::APIError>(st.error());
  // Only a 404 says that the first ID is not on the card. Other errors say nothing about who holds
  // it, so they go back unchanged.
  if (api == nullptr || api->StatusCode != 404) return st;
  auto card = client.GetCard(ctx, ws, boardID, cardID);
  // When the card cannot be read, the first removal's error is returned, not the read's.
  if (!card) return st;
  const bool heroByUser = std::ranges::any_of(card->participants, [&](const auto& p) {
    // The empty agent_id matters: a hero entry that names an agent belongs to that agent even when
    // the user is the same, and must not be removed here.
    return p.user_id == user && p.role == "hero" && p.agent_id.empty();
  });
  if (!heroByUser) return st;
  return client.RemoveCardParticipant(ctx, ws, boardID, cardID, user);
}

bool isCardPRMerged(const base::Context& ctx, const git::Manager& git, const forge::Provider& forge,
                    const DiscoverResult& card) {
  if (card.PRURL.empty() || card.GitRepoURL.empty()) return false;
  // The status query below takes a local clone's directory, so the repository is cloned or opened
  // first.
  auto dir = git.CloneOrOpen(ctx, card.GitRepoURL, card.GitRepoName);
  if (!dir) {
    log::debug("merged PR check: clone failed, proceeding normally", {{"error", dir.error()}});
    return false;
  }
  auto status = forge.ChangeStatusFor(ctx, *dir, card.PRURL);
  if (!status) {
    log::debug("merged PR check: status check failed, proceeding normally",
               {{"error", status.error()}});
    return false;
  }
  // Only Merged counts; a pull request in any other state lets the normal flow go on.
  return status->State == forge::ChangeState::Merged;
}

}  // namespace harbinet::workloop
