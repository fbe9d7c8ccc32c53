// Lexical path rules (the same as Go's path.Clean and filepath.Join) and the look-ups of
// the home and configuration directories.
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"

namespace harbinet::base {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of out that ".." may not back over: the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    // The root slash is already in out, so reading starts after it and ".." cannot remove it.
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "a/b/.." out is "a/b" and w stops at the slash, index 1, which leaves "a". With no
        // slash above dotdot the whole element goes.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the barrier past this "..", so that a following ".." is added to it instead of
        // cancelling it: "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is just "/", which already separates the first element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join_all(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Returned before clean, which would turn the empty text into ".".
  if (!any) return "";
  return clean(joined);
}

Result<std::string> absolute(std::string_view path) {
  if (is_absolute(path)) return clean(path);
  std::vector<char> buf(256);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return fail("getting working directory: " + errno_text(errno));
    }
    // ERANGE means the buffer was too small for the directory's name, so the call is retried with
    // twice the room.
    buf.resize(buf.size() * 2);
  }
  return join(std::string_view(buf.data()), path);
}

Result<std::string> expand_tilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = home_dir();
  if (!home) return fail(wrap("expanding " + quote(path), home.error()));
  if (path == "~") return home;
  // For "~/" the rest is empty and join skips it, giving the cleaned home directory.
  return join(*home, path.substr(2));
}

namespace {

// Expects a cleaned path: with no trailing slash, each call drops exactly one element ("/a/b",
// "/a", "/"), so the loop below reaches the root and ends.
std::string_view parentOf(std::string_view cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

}  // namespace

Result<std::string> resolve_existing_prefix(std::string_view path) {
  auto abs = absolute(path);
  if (!abs) return abs;
  std::string current = *abs;
  // Elements that do not exist yet, nearest the root first.
  std::deque<std::string> pending;
  while (true) {
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(current.c_str(), nullptr),
                                                     &std::free);
    if (real) {
      // The parts are views into real and pending, which both outlive the join.
      std::vector<std::string_view> parts{std::string_view(real.get())};
      for (const std::string& p : pending) parts.push_back(p);
      return join_all(parts);
    }
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    if (err != ENOENT) {
      std::string reason =
          err == ELOOP ? "symbolic link loop (too many levels of symbolic links)" : errno_text(err);
      return fail("resolving symlinks under " + current + ": " + reason);
    }
    if (current == "/") return *abs;
    std::string_view parent = parentOf(current);
    // Skips the parent and its slash: "/a/b" with parent "/a" is cut at 3, while under "/" the
    // parent is the slash itself and the cut is at 1. Walking upwards, each element belongs in
    // front of those already pending.
    pending.push_front(current.substr(parent == "/" ? 1 : parent.size() + 1));
    // parent points into current, so it is copied into a new string before current is replaced.
    current = std::string(parent);
  }
}

Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    std::string_view dir = trim_space(xdg);
    // A relative value is ignored, as the XDG base directory rules ask: it would depend on
    // the working directory of whoever started the program.
    if (is_absolute(dir)) return std::string(dir);
  }
  auto home = home_dir();
  // Replaces the error from home_dir, which would name only $HOME although either variable would
  // do.
  if (!home) return fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return join(*home, ".config");
}

}  // namespace harbinet::base
