// Control-surface routes that stand in for the platform's humans and clock:
//
//   POST   /_sandbox/approvals                       create an approval (seed form)
//   POST   /_sandbox/approvals/{id}/approve|reject|expire   decide it, {"reason": ...}
//   PUT    /_sandbox/boards/{board}/loop             replace the board's loop (null: none)
//   DELETE /_sandbox/reservations                    let every reservation lapse
//   PUT    /_sandbox/workspaces/{slug}               replace its workspace_config and/or
//                                                    prompt_configs
#pragma once

#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

void addWorkControlRoutes(Router& control, Store& store);

}  // namespace harbinet::sandbox
