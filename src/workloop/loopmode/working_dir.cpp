// The per-board working directory of loop mode, kept below the git base directory.
#include "workloop/loopmode/working_dir.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace harbinet::workloop {

namespace {

// Turns a board id into a directory of its own below the git base directory and refuses ids or
// links that would lead elsewhere. The id is checked first as a single path segment, then the
// joined path is resolved and compared with the resolved base, before and after the directory is
// created.
base::Status checkSegment(std::string_view id) {
  std::string why;
  if (id.empty()) {
    why = "empty";
  } else if (id == "." || id == "..") {
    why = "not a directory name";
  } else {
    for (unsigned char c : id) {
      if (c == '/' || c == '\\') {
        why = "holds a path separator";
        break;
      }
      if (c < 0x20 || c == 0x7f) {
        why = "holds a control character";
        break;
      }
    }
  }
  if (why.empty()) return {};
  return base::fail("invalid board id " + base::quote(id) + " for a working directory: " + why);
}

// Strictly below: the base itself does not count. The separator test keeps siblings apart: for
// "/srv/git", "/srv/git/loop" passes and "/srv/git2/loop" does not. The root already ends in its
// slash and needs its own case.
bool isBelow(std::string_view dir, std::string_view base) {
  if (base == "/") return dir.size() > 1 && dir.front() == '/';
  return dir.size() > base.size() + 1 && dir.starts_with(base) && dir[base.size()] == '/';
}

base::Status checkBelow(std::string_view dir, std::string_view baseDir) {
  // Both sides are resolved, so a base that is itself reached through a link still compares
  // correctly.
  auto base = base::resolve_existing_prefix(baseDir);
  if (!base) return base::fail(base::wrap("resolving git base directory", base.error()));
  auto resolved = base::resolve_existing_prefix(dir);
  if (!resolved)
    return base::fail(base::wrap("resolving loop working directory", resolved.error()));
  if (!isBelow(*resolved, *base)) {
    return base::fail("loop working directory " + base::quote(dir) + " resolves to " +
                      base::quote(*resolved) + ", outside the git base directory " +
                      base::quote(*base));
  }
  return {};
}

}  // namespace

base::Result<std::string> loopWorkingDir(std::string_view baseDir, std::string_view boardID) {
  if (auto st = checkSegment(boardID); !st) return base::fail(st.error());
  if (baseDir.empty()) return base::fail("no git base directory for the loop working directory");
  const std::string dir = base::join(baseDir, "loop", boardID);
  // Comes before mkdir_all, so that an existing link cannot make it create directories outside the
  // base.
  if (auto st = checkBelow(dir, baseDir); !st) return base::fail(st.error());
  if (auto st = base::mkdir_all(dir, 0755); !st) return base::fail(st.error());
  // Checked again once it exists: a link put in its place meanwhile is refused too.
  if (auto st = checkBelow(dir, baseDir); !st) return base::fail(st.error());
  return dir;
}

}  // namespace harbinet::workloop
