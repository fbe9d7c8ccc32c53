// The Gitea REST routes the forge driver calls, under /api/v1, with Gitea's token
// authentication ("Authorization: token <t>", or "Bearer <t>") and its error shape
// ({"message": ..., "url": ...}):
//
//   POST /api/v1/repos/{owner}/{repo}/pulls                   open a pull request
//   GET  /api/v1/repos/{owner}/{repo}/pulls?state=&limit=&page= list them
//   GET  /api/v1/repos/{owner}/{repo}/pulls/{index}           one, with its mergeability
//   POST /api/v1/repos/{owner}/{repo}/pulls/{index}/reviews   review it
//   POST /api/v1/repos/{owner}/{repo}/pulls/{index}/merge     merge it in the bare repository
//   POST /api/v1/repos/{owner}/{repo}/issues/{index}/comments comment on it
//
// Git work (mergeability, the merge) runs outside the store's lock.
#pragma once

#include "sandbox/router.h"
#include "sandbox/store.h"

namespace harbinet::sandbox {

void addGiteaRoutes(Router& api, Store& store);

}  // namespace harbinet::sandbox
