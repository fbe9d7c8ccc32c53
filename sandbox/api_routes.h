// The platform routes of the sandbox beside identity (api_identity.h), one function per
// area; each adds its routes to the API router.
//
//   Router api;
//   addBoardRoutes(api, store);     // workspaces, boards, repositories, definitions, prompts
//   addCardRoutes(api, store);      // search, read, change, move, create, dependencies, verdict
//   addClaimRoutes(api, store);     // claim and participants
//   ...
#pragma once

#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

// A handler that answers from the state under the store's lock.
inline Handler reading(Store& store, Reply (*fn)(const State&, const Call&)) {
  return
      [&store, fn](const Call& c) { return store.read([&](const State& s) { return fn(s, c); }); };
}
// A handler that may change the state; the changes it reports reach the store's observers.
inline Handler changing(Store& store, Reply (*fn)(State&, Changes&, const Call&)) {
  return [&store, fn](const Call& c) {
    return store.change([&](State& s, Changes& changed) { return fn(s, changed, c); });
  };
}

void addBoardRoutes(Router& api, Store& store);
void addCardRoutes(Router& api, Store& store);
void addClaimRoutes(Router& api, Store& store);
void addNoteRoutes(Router& api, Store& store);
void addExecutionRoutes(Router& api, Store& store);
void addAssignmentRoutes(Router& api, Store& store);
void addApprovalRoutes(Router& api, Store& store);
void addLoopRoutes(Router& api, Store& store);

// Every platform route of the sandbox, identity included.
void addPlatformRoutes(Router& api, Store& store);

}  // namespace harbinet::sandbox
