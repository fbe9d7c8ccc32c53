// Authentication and the agent checks of the start-up sequence.
#include "runner/authenticate.h"

#include "base/text.h"
#include "runner/agent_check.h"
#include "telemetry/logger.h"

namespace harbinet::runner {

// Takes start-up from a configured URL and key to a client whose key the platform has accepted.
// The order matters: user_id() and agent() are read only after Init has succeeded, and the agent
// is judged before the first heartbeat is sent. A bad URL, a failed Init or a rejected agent ends
// with status 1, while plain http, a key without an agent and a failed heartbeat only warn. An
// Init error is reworded when the key is still a placeholder, with the original kept as the cause.
base::Error explainAuthFailure(const base::Error& err, std::string_view apiKey) {
  if (!config::IsUnexpandedPlaceholder(apiKey)) return err;
  // A placeholder is a variable name, not a secret, so it may be shown.
  return base::Error::withCause("the API key is the unexpanded placeholder " + base::quote(apiKey) +
                                    ": set KELDRA_API_KEY or run with -profile: " + err.message(),
                                err);
}

std::expected<std::shared_ptr<keldra::Client>, int> authenticate(const base::Context& ctx,
                                                                 const config::Config& cfg) {
  // Comes before the client is built, so a malformed URL is reported as that and not as a failed
  // login.
  if (auto st = keldra::CheckBaseURL(cfg.Keldra.APIURL); !st) {
    log::error("invalid platform URL", {{"error", st.error()}});
    return std::unexpected(1);
  }
  if (keldra::SendsKeyInClear(cfg.Keldra.APIURL)) {
    log::warn("the API key will be sent unencrypted: keldra.api_url is plain http to a remote host",
              {{"url", cfg.Keldra.APIURL}});
  }
  auto client = std::make_shared<keldra::Client>(cfg.Keldra.APIURL, cfg.Keldra.APIKey);
  if (auto st = client->Init(ctx); !st) {
    // An interrupted start-up is reported once, by the caller.
    if (ctx.done()) return std::unexpected(1);
    log::error("failed to authenticate",
               {{"error", explainAuthFailure(st.error(), cfg.Keldra.APIKey)}});
    return std::unexpected(1);
  }
  log::info("authenticated", {{"user_id", client->user_id()}});

  // This share keeps the record alive while validateAgentConfig works on the raw pointer.
  std::shared_ptr<const keldra::AgentConfig> agent = client->agent();
  if (agent) {
    log::info("agent identity resolved", {{"agent_id", agent->id},
                                          {"agent_type", agent->agent_type},
                                          {"allowed_workspaces", agent->allowed_workspaces}});
  } else {
    log::warn("no agent linked to API key, running as plain user");
  }

  if (auto st = validateAgentConfig(agent.get(), cfg.Keldra.WorkspaceSlug); !st) {
    log::error("agent config validation failed", {{"error", st.error()}});
    return std::unexpected(1);
  }

  // The client is returned even when this fails. A failure after cancellation is not logged.
  if (auto st = client->Heartbeat(ctx); !st && !ctx.done()) {
    log::warn("initial heartbeat failed", {{"error", st.error()}});
  }
  return client;
}

}  // namespace harbinet::runner
