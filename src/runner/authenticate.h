// Start-up against the platform: the client, who the key belongs to, the agent check and
// the first heartbeat. Failures are logged (the logger is set up by then) and give exit
// status 1.
//
//   auto client = runner::authenticate(ctx, cfg);
//   if (!client) return client.error();
#pragma once

#include <expected>
#include <memory>

#include "base/context.h"
#include "config/config.h"
#include "keldra/client.h"

namespace harbinet::runner {

std::expected<std::shared_ptr<keldra::Client>, int> authenticate(const base::Context& ctx,
                                                                 const config::Config& cfg);

// The authentication error as the operator should read it: when the key is still an
// unexpanded placeholder such as ${KELDRA_API_KEY}, the cause says so first.
base::Error explainAuthFailure(const base::Error& err, std::string_view apiKey);

}  // namespace harbinet::runner
