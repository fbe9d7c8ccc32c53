// Bearer-key authentication as the platform does it: every /api/ call names its key in
// "Authorization: Bearer <key>"; a missing or unknown key is answered 401.
//
//   auto caller = authenticate(call.req, state.identity);
//   if (!caller) return caller.error();          // the 401 reply
//   if (!caller->agent_id) return errorReply(404, "...");
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <httplib.h>

#include "sandbox/identity.h"
#include "sandbox/reply.h"

namespace harbinet::sandbox {

struct Caller {
  std::string user_id;
  std::optional<std::string> agent_id;
};

std::expected<Caller, Reply> authenticate(const httplib::Request& req, const Identity& identity);

}  // namespace harbinet::sandbox
