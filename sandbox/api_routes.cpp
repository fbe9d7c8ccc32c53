// The whole platform interface of the sandbox, area by area.
#include "sandbox/api_routes.h"

#include "sandbox/api_identity.h"
#include "sandbox/gitea_routes.h"

namespace harbinet::sandbox {

void addPlatformRoutes(Router& api, Store& store) {
  addIdentityRoutes(api, store);
  addBoardRoutes(api, store);
  addCardRoutes(api, store);
  addClaimRoutes(api, store);
  addNoteRoutes(api, store);
  addExecutionRoutes(api, store);
  addAssignmentRoutes(api, store);
  addApprovalRoutes(api, store);
  addLoopRoutes(api, store);
  addGiteaRoutes(api, store);
}

}  // namespace harbinet::sandbox
