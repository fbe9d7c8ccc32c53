// Stage execution on a claimed card comes with the stage flows; until then a found card is
// reported, not worked.
#include "workloop/strategy.h"

namespace harbinet::workloop {

base::Status DataDrivenStrategy::tickCard(const base::Context&, const base::Context&, Loop&,
                                          const DiscoverResult& card) {
  return base::fail("stage execution is not part of this build (card " + card.CardID + ")");
}

}  // namespace harbinet::workloop
