// Reading and rewriting the operator's codex config.toml with toml++.
#include "llm/codex_config.h"

#include <sstream>

#include <toml++/toml.h>

namespace harbinet::llm {

namespace {

// Turns toml++'s exception into a Result, so no parse error leaves this file as a throw.
base::Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << e.description() << " (line " << e.source().begin.line << ", column "
          << e.source().begin.column << ")";
    return base::fail("parse codex config: " + where.str());
  }
}

// A missing key and a value that is not a string both give empty text, so callers treat them
// alike.
std::string stringAt(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<std::string>(key)) return v->get();
  return "";
}

}  // namespace

base::Result<std::string> mergeCodexConfig(std::string_view operatorToml,
                                           std::string_view serverName,
                                           std::string_view serverTable) {
  auto doc = parse(operatorToml);
  if (!doc) return base::fail(doc.error());
  // A file of comments alone also parses to an empty table and ends here.
  if (doc->empty()) return std::string(serverTable);
  if (toml::node* servers = doc->get("mcp_servers")) {
    if (toml::table* t = servers->as_table()) {
      // The old entry must go, because TOML forbids defining the same table twice and the runner's
      // is appended below.
      t->erase(serverName);
      // An inline table cannot take the server's table after it.
      t->is_inline(false);
      if (t->empty()) doc->erase("mcp_servers");
    } else {
      // Not a table: codex would refuse the file, and the runner's table replaces it.
      doc->erase("mcp_servers");
    }
  }
  std::ostringstream out;
  // The document is written out anew from the parsed tree, so the operator's comments and layout
  // are not kept.
  out << *doc;
  std::string text = out.str();
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += '\n';
  // Appended last, where its table header ends whatever table came before it.
  text += serverTable;
  return text;
}

base::Result<CodexModelProvider> codexModelProvider(std::string_view operatorToml) {
  auto doc = parse(operatorToml);
  if (!doc) return base::fail(doc.error());
  CodexModelProvider p;
  std::string name = stringAt(*doc, "model_provider");
  if (std::string profile = stringAt(*doc, "profile"); !profile.empty()) {
    if (const toml::table* profiles = doc->get_as<toml::table>("profiles")) {
      if (const toml::table* active = profiles->get_as<toml::table>(profile)) {
        // The profile overrides the root only when it names a provider. A profile that is missing,
        // or has no model_provider, leaves the root's choice standing.
        if (std::string n = stringAt(*active, "model_provider"); !n.empty()) name = n;
      }
    }
  }
  if (!name.empty()) p.name = name;
  if (const toml::table* providers = doc->get_as<toml::table>("model_providers")) {
    // The default name is looked up too, so a [model_providers.openai] table counts as declared
    // even when nothing selects it by name.
    if (const toml::table* declared = providers->get_as<toml::table>(p.name)) {
      p.declared = true;
      p.envKey = stringAt(*declared, "env_key");
    }
  }
  return p;
}

}  // namespace harbinet::llm
