// The one-line notes beside each board on the wizard's board screen: whether a loop or the
// pipeline would find work there.
//
//   tui::StateNoteFor("waiting", true, true, false, 0, 2, 1);   // "parked · nothing ready · 2
//   blocked"
#pragma once

#include <string>
#include <string_view>

namespace harbinet::tui {

// For loop mode, parts joined by " · ": the platform's loop state ("waiting" shown as
// "parked" on a board with nothing actionable) or, without one, "loop not set up" / "loop on"
// / "loop off"; with a state or a configured loop, "%d ready" (actionable with ready cards)
// or "nothing ready", then "%d blocked" when any are; "no repo linked" without a repository.
std::string StateNoteFor(std::string_view loopState, bool loopEnabled, bool loopConfigured,
                         bool actionable, int ready, int blocked, int repos);

// For pipeline mode: "%d ready" or "nothing ready" when the pipeline is configured, else
// "pipeline not set up"; "%d blocked" when configured with blocked cards; "no repo linked"
// without a repository.
std::string PipelineStateNoteFor(bool pipelineConfigured, int ready, int blocked, int repos);

}  // namespace harbinet::tui
