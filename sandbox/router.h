// Method-and-path routing for the sandbox's own routes, with named path parameters.
//
//   Router api;
//   api.add("GET", "/api/cards/{card_id}", [&](const Call& c) {
//     return findCard(c.param("card_id"));
//   });
//   Reply r = api.route(req);   // 404 for an unknown path, 405 for a known path
//
// Paths are compared segment by segment exactly as received (after percent-decoding), so
// "/api/cards//claim" never reaches a "{card_id}" route: an empty segment is not an id.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "sandbox/reply.h"

namespace harbinet::sandbox {

struct Call {
  const httplib::Request& req;
  std::map<std::string, std::string, std::less<>> params;

  // A path parameter by name (empty when the route has none of that name).
  std::string param(std::string_view name) const;
};

using Handler = std::function<Reply(const Call&)>;

class Router {
 public:
  // pattern: "/"-separated segments; a segment "{name}" matches any non-empty segment.
  void add(std::string method, std::string_view pattern, Handler handler);

  // The matching route's reply; 405 when the path is known under other methods only, 404
  // when it is not known at all. HEAD is served by the GET route.
  Reply route(const httplib::Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& route, const std::vector<std::string_view>& path,
                    std::map<std::string, std::string, std::less<>>* params);

  std::vector<Route> routes_;
};

// The segments of a path: "/a/b" gives {"a", "b"}; empty segments are kept.
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace harbinet::sandbox
