// The board-loop reads, with their distinct errors for platforms that lack an endpoint or
// a board without a loop, and the loop-state write with its fallback to the plain form.
#include <utility>

#include "keldra/client.h"

namespace harbinet::keldra {

// Loop requests go out through Client, and their failures are turned into errors a caller can tell
// apart. The reads share getLoop, which builds the URL and decodes the answer; on failure each
// read asks notFound whose 404 it was and picks one of the errors below, or wraps the original.
// How finely the two kinds of 404 are told apart differs from read to read. The writes send a
// PATCH to the loop's state path, and the structured one falls back to the plain one when the
// platform answers 422.
const base::Error ErrLoopNotConfigured(
    "board has no loop config / backend does not support loop mode yet");
const base::Error ErrBoardLoopNotConfigured(
    "board has no loop config configured \u2014 check -loop-board and the workspace slug, or PUT "
    "a loop config for this board");
const base::Error ErrLoopEndpointUnsupported(
    "backend does not support the board loop endpoint \u2014 upgrade the backend");
const base::Error ErrLoopReadinessUnsupported(
    "backend does not serve the loop readiness probe \u2014 upgrade the backend (falling back to "
    "always_run)");
const base::Error ErrLoopHistoryUnsupported(
    "backend does not serve the loop history aggregate \u2014 upgrade the backend (zero-seeding "
    "continuity)");

namespace {

// The slots are filled in order, workspace slug first and board second. With "acme", "b1" and the
// suffix "/status" the path becomes /api/workspaces/acme/boards/b1/loop/status.
constexpr std::string_view kLoop = "/api/workspaces/{}/boards/{}/loop";

enum class NotFound { kNo, kApplication, kEndpoint };

// Whether err is a 404, and whose: the platform's application marks its answers with
// "error_code"; a platform that does not know the route answers without it.
NotFound notFound(const base::Error& err) {
  // Null when err carries no APIError, for instance when no HTTP answer arrived. That counts as
  // kNo, so a failed connection is not mistaken for a missing endpoint.
  const auto* api = base::as<APIError>(err);
  if (api == nullptr || api->StatusCode != 404) return NotFound::kNo;
  // A substring search, so the body need not be JSON. A 404 with {"error_code":"x"} gives
  // kApplication; one with the text "page not found" gives kEndpoint.
  return api->Body.find("error_code") != std::string::npos ? NotFound::kApplication
                                                           : NotFound::kEndpoint;
}

// T must be named by the caller, since it appears only in the result. Errors come back unwrapped,
// because notFound has to inspect them before the caller adds its own text.
template <class T>
base::Result<T> getLoop(const Client& c, const base::Context& ctx, std::string_view op,
                        std::string_view suffix, std::string_view ws, std::string_view board) {
  // The suffix is joined on before url fills the slots, as url takes the whole template. If it
  // fails, no request is sent.
  auto u = c.url(op, std::string(kLoop) + std::string(suffix), {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  return jsonGet<T>(ctx, c, std::move(*u));
}

}  // namespace

base::Result<BoardLoopConfig> Client::GetBoardLoop(const base::Context& ctx, std::string_view ws,
                                                   std::string_view board) const {
  auto cfg = getLoop<BoardLoopConfig>(*this, ctx, "GetBoardLoop", "", ws, board);
  if (cfg) return cfg;
  // Both 404 cases join a specific error with the general ErrLoopNotConfigured, so a caller can
  // test for the exact cause or just for "no loop here".
  switch (notFound(cfg.error())) {
    case NotFound::kEndpoint:
      return base::fail(base::join({ErrLoopEndpointUnsupported, ErrLoopNotConfigured}));
    case NotFound::kApplication:
      return base::fail(base::join({ErrBoardLoopNotConfigured, ErrLoopNotConfigured}));
    case NotFound::kNo:
      break;
  }
  return base::fail(base::wrap("fetching board loop config", cfg.error()));
}

base::Result<LoopReadiness> Client::GetLoopReadiness(const base::Context& ctx, std::string_view ws,
                                                     std::string_view board) const {
  auto r = getLoop<LoopReadiness>(*this, ctx, "GetLoopReadiness", "/readiness", ws, board);
  if (r) return r;
  // Either kind of 404 means there is no readiness to be had, so both give the same error.
  // Choosing another policy is left to the caller.
  if (notFound(r.error()) != NotFound::kNo) return base::fail(ErrLoopReadinessUnsupported);
  return base::fail(base::wrap("fetching loop readiness", r.error()));
}

base::Result<LoopStatus> Client::GetLoopStatus(const base::Context& ctx, std::string_view ws,
                                               std::string_view board) const {
  auto s = getLoop<LoopStatus>(*this, ctx, "GetLoopStatus", "/status", ws, board);
  if (s) return s;
  // Only a missing route counts as unsupported. A 404 from the application itself goes on to the
  // wrapped error below and keeps its own details.
  if (notFound(s.error()) == NotFound::kEndpoint) return base::fail(ErrLoopEndpointUnsupported);
  return base::fail(base::wrap("fetching loop status", s.error()));
}

base::Result<LoopHistory> Client::GetLoopHistory(const base::Context& ctx, std::string_view ws,
                                                 std::string_view board) const {
  auto h = getLoop<LoopHistory>(*this, ctx, "GetLoopHistory", "/history", ws, board);
  if (h) return h;
  // As with readiness, both kinds of 404 become one error; the caller gets no zero-filled
  // LoopHistory from here.
  if (notFound(h.error()) != NotFound::kNo) return base::fail(ErrLoopHistoryUnsupported);
  return base::fail(base::wrap("fetching loop history", h.error()));
}

// Works in both directions, on and off. The reason is sent even when it is empty.
base::Status Client::SetBoardLoopState(const base::Context& ctx, std::string_view ws,
                                       std::string_view board, bool enabled,
                                       std::string_view reason) const {
  auto u = url("SetBoardLoopState", std::string(kLoop) + "/state", {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "PATCH", std::move(*u),
                     base::json::Value{{"enabled", enabled}, {"reason", reason}});
}

namespace {

// The structured body keeps its members in this order, so it is written as a record.
struct StructuredLoopState {
  bool enabled = false;
  std::string reason{};
  std::string reason_code{};
  base::json::Value reason_params{};
  std::string diagnostic{};

  // enabled and reason lack omitempty on purpose of the request: enabled is false here, and a
  // false value dropped as empty would leave a body that no longer switches anything off.
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return base::json::fields(
        field(&StructuredLoopState::enabled, "enabled"),
        field(&StructuredLoopState::reason, "reason"),
        field(&StructuredLoopState::reason_code, "reason_code", omitempty),
        field(&StructuredLoopState::reason_params, "reason_params", omitempty),
        field(&StructuredLoopState::diagnostic, "diagnostic", omitempty));
  }
};

}  // namespace

base::Status Client::SetBoardLoopStateWithStructuredReason(
    const base::Context& ctx, std::string_view ws, std::string_view board, std::string_view reason,
    const BoardLoopStructuredReason& structured) const {
  auto u = url("SetBoardLoopStateWithStructuredReason", std::string(kLoop) + "/state",
               {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  // enabled is fixed at false, so this call can only switch a loop off; switching one on goes
  // through SetBoardLoopState.
  const StructuredLoopState body{.enabled = false,
                                 .reason = std::string(reason),
                                 .reason_code = structured.Code,
                                 .reason_params = structured.Params,
                                 .diagnostic = structured.Diagnostic};
  auto first = jsonRequest(ctx, "PATCH", std::move(*u), body);
  if (first) return first;
  const auto* api = base::as<APIError>(first.error());
  // Only a 422 earns a second request. Other failures, such as a 500 or a lost connection, are
  // returned as they came.
  if (api == nullptr || api->StatusCode != 422) return first;
  // A platform that predates the structured fields refuses them; the plain form still
  // switches the loop off.
  auto fallback = SetBoardLoopState(ctx, ws, board, false, reason);
  // Reported as plain success: the loop is off, but the code, parameters and diagnostic did not
  // reach the platform, and the caller is not told so.
  if (fallback) return fallback;
  // Both errors are kept, since the fallback's failure alone would hide why the structured request
  // was refused.
  return base::fail(
      base::join({base::wrap("structured loop-state request rejected", first.error()),
                  base::wrap("legacy loop-state fallback failed", fallback.error())}));
}

}  // namespace harbinet::keldra
