// The error values of the board-loop reads, for callers that degrade instead of failing.
// A 404 without "error_code" in its body comes from a platform that does not know the
// endpoint; one with it, from a platform whose board has nothing configured.
//
//   auto loop = client.GetBoardLoop(ctx, ws, board);
//   if (!loop && base::is(loop.error(), keldra::ErrLoopNotConfigured)) ...  // either cause
//   if (!loop && base::is(loop.error(), keldra::ErrLoopEndpointUnsupported)) ...  // old platform
#pragma once

#include "base/error.h"

namespace harbinet::keldra {

// "board has no loop config / backend does not support loop mode yet"
extern const base::Error ErrLoopNotConfigured;
// "board has no loop config configured — check -loop-board and the workspace slug, or PUT
// a loop config for this board"
extern const base::Error ErrBoardLoopNotConfigured;
// "backend does not support the board loop endpoint — upgrade the backend"
extern const base::Error ErrLoopEndpointUnsupported;
// "backend does not serve the loop readiness probe — upgrade the backend (falling back to
// always_run)"
extern const base::Error ErrLoopReadinessUnsupported;
// "backend does not serve the loop history aggregate — upgrade the backend (zero-seeding
// continuity)"
extern const base::Error ErrLoopHistoryUnsupported;

}  // namespace harbinet::keldra
