// The per-run Codex home: its config.toml, the links to the operator's login and to the kept
// sessions, and the TOML texts it is written with.
#include "llm/codex_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "llm/codex_config.h"
#include "llm/mcp_config.h"

namespace harbinet::llm {

namespace {

bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Makes dir (and its parents) and narrows it to the owner: sessions hold whole conversations.
base::Status privateDir(const std::string& dir) {
  if (auto st = base::mkdir_all(dir, 0700); !st) return st;
  // Needed besides the mode given above, since a directory that already existed may be open to
  // others.
  if (chmod(dir.c_str(), 0700) != 0) return base::fail(base::os_error("chmod", dir, errno));
  return {};
}

base::Status writeConfig(const PrivateDir& dir, std::string_view text) {
  auto fd = dir.createFile("config.toml");
  if (!fd) return base::fail(fd.error());
  const std::string file = base::join(dir.path(), "config.toml");
  // Short writes are continued and interrupted ones repeated, so the file is complete when the
  // loop ends.
  while (!text.empty()) {
    ssize_t n = write(*fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(*fd);
      return base::fail(base::os_error("write", file, err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (close(*fd) != 0) return base::fail(base::os_error("close", file, errno));
  return {};
}

// The operator's config.toml, or empty text when they have none.
base::Result<std::string> operatorConfig(const std::string& operatorHome) {
  if (operatorHome.empty()) return std::string();
  const std::string file = base::join(operatorHome, "config.toml");
  auto text = base::read_file(file, 4 << 20);
  if (!text) {
    if (base::is_not_exist(text.error())) return std::string();
    return base::fail(base::wrap("read codex config " + file, text.error()));
  }
  return text;
}

}  // namespace

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass the test
    // for control characters below. As unsigned values they are 0x80 or more and are copied
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string tomlKey(std::string_view name) {
  // TOML has no empty bare key, so an empty name is written as "".
  if (name.empty()) return tomlString(name);
  for (char c : name) {
    if (!bareKeyChar(c)) return tomlString(name);
  }
  return std::string(name);
}

// The order of the parts matters: default_tools_approval_mode must come before the env header, or
// TOML would read it as one more environment variable. The text ends with a newline.
std::string encodeKeldraMCPServerTOML(std::string_view command, std::span<const std::string> args,
                                      const std::map<std::string, std::string>& env,
                                      bool approveTools) {
  std::string out = "[mcp_servers.keldra]\ncommand = " + tomlString(command) + "\nargs = [";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += tomlString(args[i]);
  }
  out += "]\n";
  if (approveTools) out += "default_tools_approval_mode = \"approve\"\n";
  if (!env.empty()) {
    out += "\n[mcp_servers.keldra.env]\n";
    for (const auto& [name, value] : env) out += tomlKey(name) + " = " + tomlString(value) + "\n";
  }
  return out;
}

std::string operatorCodexHome(std::string_view codexHomeEnv) {
  if (!codexHomeEnv.empty()) return std::string(codexHomeEnv);
  auto home = base::home_dir();
  if (!home) return "";
  return base::join(*home, ".codex");
}

base::Result<std::string> defaultCodexStateDir() {
  auto home = base::home_dir();
  if (!home) return base::fail(home.error());
  return base::join(*home, ".harbinet-runner", "codex");
}

// Works in two stages. The template and the operator's file are read and merged first, so an error
// in either leaves nothing on disk; then the directories, the links and config.toml are made. The
// returned object owns the per-run directory, so it must be kept until codex has exited.
base::Result<CodexHome> codexMCPHome(std::string_view mcpConfigPath,
                                     std::span<const std::string> allowedTools,
                                     const CodexHomeSettings& settings) {
  auto server = ReadKeldraMCPServerTemplate(mcpConfigPath);
  if (!server) return base::fail(server.error());
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : server->env) env[name] = value.value_or("");
  // Set after the template's variables are copied, so this run's allowlist replaces one the
  // template may carry.
  env["KELDRA_MCP_ALLOWLIST"] = keldraAllowlist(allowedTools);
  std::vector<std::string> args;
  for (const auto& arg : server->args) args.push_back(arg.value_or(""));
  const std::string table =
      encodeKeldraMCPServerTOML(server->command.value_or(""), args, env, settings.approveTools);

  // The operator's file is copied into the new config.toml rather than linked, because the server
  // table has to be merged in and their own file must stay as it is.
  auto own = operatorConfig(settings.operatorHome);
  if (!own) return base::fail(own.error());
  auto config = mergeCodexConfig(*own, "keldra", table);
  if (!config) {
    return base::fail(base::wrap(
        "read codex config " + base::join(settings.operatorHome, "config.toml"), config.error()));
  }

  const std::string sessions = base::join(settings.stateDir, "sessions");
  const std::string homes = base::join(settings.stateDir, "homes");
  // The state directory comes first so that it is narrowed to the owner before anything is made
  // inside it.
  for (const std::string& dir : {settings.stateDir, sessions, homes}) {
    if (auto st = privateDir(dir); !st)
      return base::fail(base::wrap("create codex home", st.error()));
  }
  // Each run gets a directory of its own, so runs at the same time do not overwrite each other's
  // config.toml, while sessions stays shared between them.
  auto dir = PrivateDir::CreateIn(homes, "codex-home-");
  if (!dir) return base::fail(base::wrap("create codex home", dir.error()));

  if (!settings.operatorHome.empty()) {
    // A link rather than a copy, so codex reads the login as it stands now. The link is made
    // without testing that the file exists; for an operator with no login it simply dangles.
    const std::string auth = base::join(settings.operatorHome, "auth.json");
    (void)symlink(auth.c_str(), base::join(dir->path(), "auth.json").c_str());
  }
  (void)symlink(sessions.c_str(), base::join(dir->path(), "sessions").c_str());

  if (auto st = writeConfig(*dir, *config); !st) {
    return base::fail(base::wrap("write codex config.toml", st.error()));
  }
  return CodexHome(std::move(*dir));
}

}  // namespace harbinet::llm
