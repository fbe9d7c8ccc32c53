// The claim side of the card in hand, beside DataDrivenStrategy::claimWithConfig and
// releaseCard (strategy.h).
//
//   if (workloop::isCardPRMerged(ctx, loop.Git(), *forge, card)) ...   // ship it directly
#pragma once

#include <string>

#include "base/context.h"
#include "keldra/client.h"
#include "keldra/pipeline.h"
#include "workloop/card_in_hand.h"

namespace harbinet::git {
class Manager;
}
namespace harbinet::forge {
class Provider;
}

namespace harbinet::workloop {

// Whom the platform knows as this runner on a card of the stage: the agent itself for a
// helper, else the runner's platform user (the agent when the user is unknown).
std::string releaseParticipantID(const keldra::Client& client, const keldra::StageConfig& stage);

// Whether the card's pull request is merged already. Only a card with a pull request URL
// and a repository URL is asked about; a clone or status failure answers no.
bool isCardPRMerged(const base::Context& ctx, const git::Manager& git, const forge::Provider& forge,
                    const DiscoverResult& card);

}  // namespace harbinet::workloop
