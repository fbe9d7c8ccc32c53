// The search for the git worktree that encloses a directory. The runner hard-resets the
// clones under git.base_dir; if that directory sat inside another checkout, a git command
// run where no clone exists yet would walk up and rewind the enclosing repository.
#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/paths.h"
#include "config/config.h"

namespace harbinet::config {

base::Result<std::optional<std::string>> EnclosingWorktree(std::string_view path) {
  // Symbolic links are resolved first, so that a link pointing into a checkout is caught,
  // and so is a directory that does not exist yet below one.
  auto resolved = base::resolve_existing_prefix(base::clean(path));
  if (!resolved) return base::fail(resolved.error());
  std::string dir = std::move(*resolved);
  while (true) {
    const std::string dotGit = base::join(dir, ".git");
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0) {
      // A directory is a normal checkout; a regular file is a linked worktree or a
      // submodule pointing at its git directory.
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return dir;
    } else if (errno != ENOENT) {
      return base::fail(base::wrap("checking for a git worktree at " + dir,
                                   base::os_error("stat", dotGit, errno)));
    }
    size_t slash = dir.rfind('/');
    std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
    if (slash == std::string::npos || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace harbinet::config
