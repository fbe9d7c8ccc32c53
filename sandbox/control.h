// The /_sandbox/ control surface: inspect and change the emulated platform from tests.
//
//   GET    /_sandbox/state            the whole state
//   GET    /_sandbox/requests         the request log, oldest first; DELETE clears it
//   GET    /_sandbox/faults           armed faults; POST arms one; DELETE disarms all
//   POST   /_sandbox/agents/{id}      patch an agent (PATCH works too)
//   approvals, board loops and reservations: control_work.h
//
// No key is asked for: the surface is for the machine's own tests (see Server for who may
// reach it).
#pragma once

#include "sandbox/faults.h"
#include "sandbox/request_log.h"
#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

void addControlRoutes(Router& control, Store& store, RequestLog& log, Faults& faults);

}  // namespace harbinet::sandbox
