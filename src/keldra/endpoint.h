// Request URLs of the platform operations: a path pattern whose "{}" take identifiers in
// order, and a query whose values are escaped.
//
//   auto url = endpoint(baseURL, "ClaimCard", "/api/workspaces/{}/boards/{}/cards/{}/claim",
//                       {{ws, "workspace slug"}, {board, "board id"}, {card, "card id"}});
//   if (!url) return base::fail(url.error());   // "ClaimCard: refusing card id "a/b" ..."
//
// Identifiers come from configuration, from agent output and from card text, so none may
// change which resource a request addresses: one that holds "/", "?", "#", "%" or a
// control character, or that is "." or "..", is refused with an error naming the
// operation; a blank one leaves an empty segment that the empty-segment guard refuses.
// Anything else goes into its segment percent-encoded where a path needs it (a space, a
// non-ASCII character), so the platform receives the identifier unchanged.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace harbinet::keldra {

// In the chain of every refusal of an identifier that would change the request's path.
extern const base::Error ErrUnsafePathID;

// An identifier bound for one path segment, and what it is ("card id") for messages.
struct PathID {
  std::string_view value;
  std::string_view what;
};

// The identifiers of the platform's paths, named for messages.
inline PathID wsSlug(std::string_view v) { return {v, "workspace slug"}; }
inline PathID boardID(std::string_view v) { return {v, "board id"}; }
inline PathID cardID(std::string_view v) { return {v, "card id"}; }
inline PathID agentID(std::string_view v) { return {v, "agent id"}; }
inline PathID executionID(std::string_view v) { return {v, "execution id"}; }
inline PathID noteID(std::string_view v) { return {v, "note id"}; }
inline PathID userID(std::string_view v) { return {v, "user id"}; }
inline PathID pipelineRole(std::string_view v) { return {v, "pipeline role"}; }
inline PathID approvalID(std::string_view v) { return {v, "approval id"}; }

// Query parameters in the order they are added; values are escaped as query components
// (a space as "+").
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  // "" without parameters, else "?k=v&k2=v2".
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// baseURL + the pattern with its identifiers + the query. Fails, naming op, when an
// identifier is refused or the path has an empty segment.
[[nodiscard]] base::Result<std::string> endpoint(std::string_view baseURL, std::string_view op,
                                                 std::string_view pattern,
                                                 std::initializer_list<PathID> ids,
                                                 const Query& query = {});

}  // namespace harbinet::keldra
