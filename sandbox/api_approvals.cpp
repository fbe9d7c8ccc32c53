// Reading an approval. Approvals are created and decided through the control surface
// (control_work.cpp), as a human would on the platform.
#include "sandbox/access.h"
#include "sandbox/api_routes.h"

namespace harbinet::sandbox {

namespace {

Reply getApproval(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const std::string id = call.param("id");
  for (const Approval& a : s.approvals) {
    if (a.id == id && a.workspace_id == scope->ws->id) return jsonReply(200, approvalJson(a));
  }
  return notFound("approval", id);
}

}  // namespace

void addApprovalRoutes(Router& api, Store& store) {
  api.add("GET", "/api/workspaces/{ws}/approvals/{id}", reading(store, getApproval));
}

}  // namespace harbinet::sandbox
