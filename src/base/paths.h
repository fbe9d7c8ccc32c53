// File-system path helpers with Go's lexical rules, plus the few environment-derived
// locations the runner needs (home directory, configuration home).
//
//   base::clean("a//b/../c/") == "a/c"
//   base::join("/etc", "harbinet", "runner.yaml") == "/etc/harbinet/runner.yaml"
//   auto mcp = base::expand_tilde("~/mcp.json");            // Result: "/home/me/mcp.json"
//   auto real = base::resolve_existing_prefix("/tmp/link/new/dir");
//
// Everything here works on '/'-separated POSIX paths and never touches the file system
// except absolute (the working directory), resolve_existing_prefix and the environment.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::base {

// The shortest lexically equivalent path: repeated slashes collapse, "." elements go,
// "x/.." pairs go, ".." at the start of an absolute path goes, the trailing slash goes.
// An empty result is ".".
std::string clean(std::string_view path);

// The non-empty elements joined by '/' and cleaned; "" when every element is empty. An
// absolute element after the first does not restart the path: join("/a", "/b") == "/a/b".
std::string join_all(std::span<const std::string_view> elems);

template <class... Parts>
requires(sizeof...(Parts) > 0 && (std::convertible_to<const Parts&, std::string_view> &&
                                  ...)) std::string join(const Parts&... parts) {
  const std::string_view elems[] = {std::string_view(parts)...};
  return join_all(elems);
}

// Whether the path starts at the root.
inline bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path made absolute against the working directory, cleaned. "" gives the working
// directory itself.
[[nodiscard]] Result<std::string> absolute(std::string_view path);

// "~" becomes the home directory as $HOME spells it and "~/rest" the home directory joined
// with rest; every other path (including "~user/...") comes back unchanged. Fails only when
// the path needs the home directory and it is unknown: `expanding "~/x": $HOME is not
// defined` (the path quoted with escapes, as base::quote does).
[[nodiscard]] Result<std::string> expand_tilde(std::string_view path);

// Resolves symbolic links on the longest existing prefix of the path and joins the part
// that does not exist yet onto it: with /tmp/link -> /data, "/tmp/link/new/dir" becomes
// "/data/new/dir". The path is made absolute and cleaned first, so the result is absolute.
// Only "does not exist" moves the search to the parent; any other failure (a loop of links,
// a file used as a directory, no permission) ends it with
// "resolving symlinks under <path>: <reason>".
[[nodiscard]] Result<std::string> resolve_existing_prefix(std::string_view path);

// $HOME; an error when it is unset or empty.
[[nodiscard]] Result<std::string> home_dir();

// $XDG_CONFIG_HOME (trimmed) when it is set to an absolute path, else $HOME/.config; an
// error when neither is known. Callers append their own directory ("harbinet").
[[nodiscard]] Result<std::string> config_home();

}  // namespace harbinet::base
