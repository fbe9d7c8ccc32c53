// The claim side of the card in hand, beside DataDrivenStrategy::claimWithConfig and
// releaseCard (strategy.h).
//
//   if (workloop::isCardPRMerged(ctx, loop.Git(), *forge, card)) ...   // ship it directly
#pragma once

#include <string>

#include "base/context.h"
#include "keldra/client.h"
#include "keldra/pipeline.h"
#include "workloop/loop/card_in_hand.h"

namespace harbinet::git {
class Manager;
}
namespace harbinet::forge {
class Provider;
}

namespace harbinet::workloop {

// The participant a claim put on a card, to take off again: the agent (a hero claim and a
// helper's joining both name it), or the runner's platform user when there is no agent.
// Never the user when there is an agent: an agent key's user is the person who minted
// it, and removing by that user would also take that person off the card.
std::string releaseParticipantID(const keldra::Client& client);

// Takes the runner off the card: by releaseParticipantID. When the platform does not know
// the agent as a participant (404) but records the runner's user as the card's hero, that
// user is removed instead, so a platform that records the hero by user never keeps a card
// claimed for good; a person who only shares the key's user in another role stays.
[[nodiscard]] base::Status removeSelfFromCard(const base::Context& ctx,
                                              const keldra::Client& client, std::string_view ws,
                                              std::string_view boardID, std::string_view cardID);

// Whether the card's pull request is merged already. Only a card with a pull request URL
// and a repository URL is asked about; a clone or status failure answers no.
bool isCardPRMerged(const base::Context& ctx, const git::Manager& git, const forge::Provider& forge,
                    const DiscoverResult& card);

}  // namespace harbinet::workloop
