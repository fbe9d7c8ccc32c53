// Reading the MCP configuration and writing its per-run copy for Claude Code.
#include "llm/mcp_config.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"

namespace harbinet::llm {

namespace {

// Loads a JSON template and either extracts its keldra entry or writes a private copy with the
// allowlist of one run. Both public functions that take a path go through readTemplate, so they
// report the same errors for a bad file. For the copy, writeDynamicMCPConfig edits the parsed
// document in place, encodes all of it and writes it into a fresh PrivateDir. The returned
// DynamicMCPConfig owns that directory.
constexpr std::string_view kKeldraToolPrefix = "mcp__keldra__";

using Json = base::json::Value;

// An edit made through keldra shows up when document is encoded. A copied Template would still
// point into the document of its source.
struct Template {
  Json document;
  // Points into document.
  Json* keldra = nullptr;
};

base::Result<Template> readTemplate(std::string_view path) {
  auto text = base::read_file(path);
  if (!text) return base::fail(base::wrap("read mcp template", text.error()));
  auto members = base::json::decode<std::map<std::string, Json>>(*text);
  if (!members) return base::fail(base::wrap("parse mcp template", members.error()));
  Template t;
  t.document = Json::object();
  for (auto& [name, value] : *members) t.document[name] = std::move(value);
  auto servers = t.document.find("mcpServers");
  // The type is checked before the lookup below, so an mcpServers that is a list or a text gives
  // the same error as a missing one.
  if (servers == t.document.end() || !servers->is_object()) {
    return base::fail("mcp template missing mcpServers");
  }
  auto keldra = servers->find("keldra");
  if (keldra == servers->end() || !keldra->is_object()) {
    return base::fail("mcp template missing mcpServers.keldra");
  }
  t.keldra = &*keldra;
  return t;
}

// Nothing is converted: the number 8080 gives nullopt, not "8080".
std::optional<std::string> textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Closes fd; on a write failure or a failed close the file is removed.
base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data; if 4 of 10 bytes go out, the next pass offers the other
  // 6.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      close(fd);
      unlink(path.c_str());
      return base::fail(base::wrap("write temp mcp config", base::os_error("write", path, err)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(path.c_str());
    return base::fail(base::wrap("close temp mcp config", base::os_error("close", path, err)));
  }
  return {};
}

}  // namespace

base::Result<KeldraMCPServer> ReadKeldraMCPServerTemplate(std::string_view path) {
  auto t = readTemplate(path);
  if (!t) return base::fail(t.error());
  const Json& entry = *t->keldra;
  KeldraMCPServer server;
  if (auto c = entry.find("command"); c != entry.end()) server.command = textOf(*c);
  if (auto a = entry.find("args"); a != entry.end() && a->is_array()) {
    // An argument that is not a text keeps its place as nullopt, so the positions still match the
    // file.
    for (const Json& arg : *a) server.args.push_back(textOf(arg));
  }
  if (auto e = entry.find("env"); e != entry.end() && e->is_object()) {
    for (const auto& [name, value] : e->items()) server.env[name] = textOf(value);
  }
  return server;
}

// For "Edit", "mcp__keldra__a" and "mcp__keldra__b" the result is "a,b"; a pattern such as
// "mcp__keldra__*" passes through as "*".
std::string keldraAllowlist(std::span<const std::string> allowedTools) {
  std::string out;
  bool any = false;
  for (const std::string& tool : allowedTools) {
    if (!tool.starts_with(kKeldraToolPrefix)) continue;
    if (any) out += ',';
    out += tool.substr(kKeldraToolPrefix.size());
    any = true;
  }
  return any ? out : "__none__";
}

base::Result<DynamicMCPConfig> writeDynamicMCPConfig(std::string_view path,
                                                     std::span<const std::string> allowedTools) {
  auto t = readTemplate(path);
  if (!t) return base::fail(t.error());
  Json& entry = *t->keldra;
  auto env = entry.find("env");
  // An env that is already an object keeps its other variables; only its allowlist value is
  // overwritten.
  if (env == entry.end() || !env->is_object()) entry["env"] = Json::object();
  entry["env"]["KELDRA_MCP_ALLOWLIST"] = keldraAllowlist(allowedTools);
  // Encoding a value decoded from valid JSON cannot fail here, so "encode dynamic mcp
  // config" has no way to occur.
  std::string text = base::json::indent(base::json::encode(t->document), "  ");

  // From here on, every error return destroys dir, which removes the directory and whatever was
  // written in it.
  auto dir = PrivateDir::Create("keldra-mcp-");
  if (!dir) return base::fail(base::wrap("create temp mcp config", dir.error()));
  std::string name = "keldra-mcp-config-" + randomName(10) + ".json";
  auto fd = dir->createFile(name);
  if (!fd) return base::fail(base::wrap("create temp mcp config", fd.error()));
  std::string file = dir->path() + "/" + name;
  if (auto st = writeAll(*fd, text, file); !st) return base::fail(st.error());
  return DynamicMCPConfig(std::move(*dir), std::move(file));
}

}  // namespace harbinet::llm
