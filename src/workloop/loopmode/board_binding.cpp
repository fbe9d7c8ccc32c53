// Binding loop mode to its board and its agent.
#include "workloop/loopmode/board_binding.h"

#include <fmt/format.h>

namespace harbinet::workloop {

namespace {

// Settles the two identities loop mode needs at start. Board resolution tries the flag, then the
// configuration, then one platform request, and returns at the first that answers, so the platform
// is asked only when neither of the others names a board. The agent check makes no request and
// looks only at the agent it is handed. Both report trouble as an error value that tells the
// operator what to set.
constexpr std::string_view kNeedsBoard =
    "loop mode requires a board: pass -loop-board, set exactly one entry in keldra.board_ids, "
    "or bind the agent to a board on the platform";

}  // namespace

base::Result<std::string> resolveLoopBoardID(const base::Context& ctx, const config::Config& cfg,
                                             const keldra::Client& client,
                                             std::string_view loopBoardFlag) {
  if (!loopBoardFlag.empty()) return std::string(loopBoardFlag);
  const auto& boards = cfg.Keldra.BoardIDs;
  if (boards.size() > 1) {
    return base::fail(fmt::format(
        "loop mode requires a board: keldra.board_ids has {} entries — pass -loop-board to "
        "disambiguate",
        boards.size()));
  }
  if (boards.size() == 1) return boards.front();
  auto platform = client.GetPlatformConfig(ctx, cfg.Keldra.WorkspaceSlug);
  if (!platform) {
    // Keeps the fetch error as the cause and repeats its message, so the operator sees both how to
    // choose a board and why the lookup failed.
    return base::fail(base::Error::withCause(
        std::string(kNeedsBoard) +
            " (fetching platform config failed: " + platform.error().message() + ")",
        platform.error()));
  }
  // An absent board_id and an empty one both count as unbound.
  if (platform->board_id && !platform->board_id->empty()) return *platform->board_id;
  return base::fail(std::string(kNeedsBoard));
}

base::Status validateLoopAgentID(const keldra::AgentConfig* agent) {
  if (agent != nullptr && !agent->id.empty()) return {};
  return base::fail(
      "loop mode requires an AGENT key: the API key resolved no usable agent (a user/personal key "
      "cannot record executions) — mint an agent key on the platform and set it as "
      "keldra.api_key");
}

}  // namespace harbinet::workloop
