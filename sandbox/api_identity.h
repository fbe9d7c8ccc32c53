// The platform's identity routes: who am I (/api/me), which agent am I (/api/agents/me),
// my platform configuration (/api/agents/me/config) and the heartbeat.
#pragma once

#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

void addIdentityRoutes(Router& api, Store& store);

}  // namespace harbinet::sandbox
