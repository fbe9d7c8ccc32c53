// Writing runner.yaml from the wizard's answers.
#include "tui/config_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "config/write.h"

namespace harbinet::tui {

// Turns a runner configuration into YAML without its secrets and writes it to disk. Both save
// functions produce the text first, so a null configuration fails before the file system is
// touched, then create the parent directory and write with mode 0600. SaveConfig refuses a path
// that exists, while SaveConfigOverwrite skips that test and replaces the file.
const base::Error ErrConfigExists("config file already exists");

namespace {

constexpr std::string_view kHeader =
    "# Written by `harbinet-runner` interactive setup.\n"
    "# The API key is deliberately NOT stored here — it is read from the\n"
    "# KELDRA_API_KEY environment variable at startup.\n";

// An empty result means the path has no directory part, so there is nothing to create:
// "runner.yaml" gives "", "/runner.yaml" gives "/", and "/a/b.yaml" gives "/a".
std::string parentOf(std::string_view path) {
  const std::string cleaned = base::clean(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

base::Error existsError(std::string_view path) {
  // Keeps ErrConfigExists as the cause, so callers can still match it with base::is although the
  // message now includes the path.
  return base::Error::withCause(ErrConfigExists.message() + ": " + std::string(path),
                                ErrConfigExists);
}

base::Status makeParent(std::string_view path) {
  const std::string dir = parentOf(path);
  if (dir.empty()) return {};
  if (auto st = base::mkdir_all(dir, 0700); !st) {
    return base::fail(base::wrap("creating " + dir, st.error()));
  }
  return {};
}

}  // namespace

base::Result<std::string> MarshalConfigYAML(const config::Config* cfg) {
  if (cfg == nullptr) return base::fail("marshaling config: nil config");
  // The secrets are removed from a copy; the caller's configuration keeps them.
  config::Config copy = *cfg;
  copy.Keldra.APIKey = "${KELDRA_API_KEY}";
  copy.LLM.AnthropicAPIKey.clear();
  copy.Git.ForgeToken.clear();
  copy.Git.Tokens.clear();
  return std::string(kHeader) + config::Marshal(copy);
}

base::Status SaveConfig(std::string_view path, const config::Config* cfg) {
  auto text = MarshalConfigYAML(cfg);
  if (!text) return base::fail(text.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  if (::lstat(std::string(path).c_str(), &st) == 0) return base::fail(existsError(path));
  // ENOENT also covers a missing parent directory, which is created next. Other errors leave it
  // unknown whether the file exists, so nothing is written.
  if (errno != ENOENT) {
    return base::fail(
        base::wrap("checking " + std::string(path), base::os_error("lstat", path, errno)));
  }
  if (auto made = makeParent(path); !made) return made;
  if (auto wrote = base::write_file_exclusive(path, *text, 0600); !wrote) {
    // Someone created it between the test and the write: still never replaced.
    if (base::is_exist(wrote.error())) return base::fail(existsError(path));
    return base::fail(base::wrap("writing " + std::string(path), wrote.error()));
  }
  return {};
}

base::Status SaveConfigOverwrite(std::string_view path, const config::Config* cfg) {
  auto text = MarshalConfigYAML(cfg);
  if (!text) return base::fail(text.error());
  if (auto made = makeParent(path); !made) return made;
  if (auto wrote = base::write_file_atomic(path, *text, {.mode = 0600, .force = true}); !wrote) {
    return base::fail(base::wrap("writing " + std::string(path), wrote.error()));
  }
  return {};
}

}  // namespace harbinet::tui
