// Writing mcp-config.json for the platform's MCP server.
#include "tui/mcp_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/look_path.h"
#include "base/os_error.h"
#include "base/paths.h"

namespace harbinet::tui {

// Turns a seed into JSON text and creates the config file only where nothing exists yet.
// WriteMCPConfig marshals first, so a refused seed leaves no directory or file behind; then it
// checks the path, makes the parent directories and creates the file exclusively. Both places that
// can find an existing file report it through existsError, which carries this error as its cause
// so that callers can test for it.
const base::Error ErrMCPConfigExists("mcp config file already exists");

namespace {

base::Error existsError(std::string_view path) {
  return base::Error::withCause(ErrMCPConfigExists.message() + ": " + std::string(path),
                                ErrMCPConfigExists);
}

}  // namespace

base::Result<std::string> MarshalMCPConfig(const MCPSeed& seed) {
  if (seed.Command.empty()) return base::fail("marshaling mcp config: launch command is empty");
  if (seed.APIURL.empty()) return base::fail("marshaling mcp config: api url is empty");
  if (seed.APIKey.empty()) return base::fail("marshaling mcp config: api key is empty");
  try {
    // ordered_json keeps "command", "args", "env" in the order a reader expects; the env
    // keys are inserted in ascending order.
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    // Left out entirely when empty, rather than written as an empty string.
    if (!seed.AgentEmail.empty()) env["KELDRA_AGENT_EMAIL"] = seed.AgentEmail;
    env["KELDRA_API_KEY"] = seed.APIKey;
    env["KELDRA_API_URL"] = seed.APIURL;
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    server["command"] = seed.Command;
    server["args"] = nlohmann::ordered_json::array();
    for (const std::string& a : seed.Args) server["args"].push_back(a);
    server["env"] = std::move(env);
    nlohmann::ordered_json doc;
    // Indexing a null JSON value turns it into an object, so both levels are created here.
    doc["mcpServers"]["keldra"] = std::move(server);
    return doc.dump(2) + "\n";
  } catch (const std::exception& e) {
    // dump throws on strings that are not valid UTF-8; the exception becomes an ordinary error
    // here.
    return base::fail(base::wrap("marshaling mcp config", base::Error(e.what())));
  }
}

base::Status WriteMCPConfig(std::string_view path, const MCPSeed& seed) {
  auto text = MarshalMCPConfig(seed);
  if (!text) return base::fail(text.error());
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
  if (::lstat(std::string(path).c_str(), &st) == 0) return base::fail(existsError(path));
  if (errno != ENOENT) {
    return base::fail(
        base::wrap("checking " + std::string(path), base::os_error("lstat", path, errno)));
  }
  const std::string cleaned = base::clean(path);
  // "a/b/mcp.json" needs "a/b". A bare file name has no slash, and in "/mcp.json" the slash is at
  // 0, so neither needs a directory made.
  if (size_t slash = cleaned.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = cleaned.substr(0, slash);
    if (auto made = base::mkdir_all(dir, 0700); !made) {
      return base::fail(base::wrap("creating " + dir, made.error()));
    }
  }
  if (auto wrote = base::write_file_exclusive(path, *text, 0600); !wrote) {
    // Another writer may have created the file since the lstat; that gives the same error as
    // finding it earlier.
    if (base::is_exist(wrote.error())) return base::fail(existsError(path));
    return base::fail(base::wrap("writing " + std::string(path), wrote.error()));
  }
  return {};
}

bool UvxAvailable() { return base::look_path("uvx").has_value(); }

}  // namespace harbinet::tui
