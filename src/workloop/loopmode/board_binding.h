// Which board and which agent loop mode binds to, decided once at start.
//
//   auto board = workloop::resolveLoopBoardID(ctx, cfg, client, flags.loopBoard);
//   if (!board) { log::error("loop mode board resolution failed", {{"error", board.error()}}); }
//   if (auto st = workloop::validateLoopAgentID(client.agent().get()); !st) ...
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "keldra/client.h"

namespace harbinet::workloop {

// The -loop-board value when given; else the one entry of keldra.board_ids; else the board
// the platform binds the agent to. More than one configured board, or none anywhere, is an
// error that tells the operator how to choose.
[[nodiscard]] base::Result<std::string> resolveLoopBoardID(const base::Context& ctx,
                                                           const config::Config& cfg,
                                                           const keldra::Client& client,
                                                           std::string_view loopBoardFlag);

// Loop mode records executions, which only an agent key can do: an agent with an id is
// required.
[[nodiscard]] base::Status validateLoopAgentID(const keldra::AgentConfig* agent);

}  // namespace harbinet::workloop
