// Segment-wise route matching.
#include "sandbox/router.h"

namespace harbinet::sandbox {

// Answers a request by cutting its path into segments and trying the routes in the order they were
// added. The first route that fits both path and method has its handler run with the captured
// parameters, so a literal route must be added before a parameter route that would also fit. If
// none runs, the reply tells a known path from an unknown one.
std::string Call::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') {
    // Without a leading slash the text stays whole: "a/b" is one segment. An empty path gives one
    // empty segment, as "/" does.
    out.push_back(path);
    return out;
  }
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // The views point into the caller's text, which must outlive them. "/a//b/" gives "a", "",
    // "b", "".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  Route r{.method = std::move(method), .segments = {}, .handler = std::move(handler)};
  for (std::string_view s : splitPath(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& path,
                   std::map<std::string, std::string, std::less<>>* params) {
  if (route.segments.size() != path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& want = route.segments[i];
    // A name of at least one character is needed, so "{}" is matched literally.
    bool isParam = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (isParam) {
      if (path[i].empty()) return false;
      if (params) (*params)[want.substr(1, want.size() - 2)] = std::string(path[i]);
    } else if (want != path[i]) {
      return false;
    }
  }
  return true;
}

Reply Router::route(const httplib::Request& req) const {
  auto segments = splitPath(req.path);
  std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
  bool pathKnown = false;
  for (const Route& r : routes_) {
    // Built afresh for each route, since a failed match may already have stored some parameters.
    Call call{.req = req, .params = {}};
    if (!match(r, segments, &call.params)) continue;
    pathKnown = true;
    if (r.method == method) return r.handler(call);
  }
  if (pathKnown) return errorReply(405, "Method Not Allowed");
  return errorReply(404, "Not Found");
}

}  // namespace harbinet::sandbox
