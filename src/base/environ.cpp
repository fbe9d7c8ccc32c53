// Environment lists: the current environment, deduplication and look-up.
#include "base/environ.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace harbinet::base {

namespace {

std::string_view keyOf(std::string_view kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

std::vector<std::string> current_environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> dedup_env(std::span<const std::string> env) {
  // Walk backwards so that the first entry seen for a key is its last one, then restore
  // the original order.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->find('=') == std::string::npos) continue;
    if (!seen.insert(keyOf(*it)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> environ_with(std::span<const std::string> overrides) {
  std::vector<std::string> all = current_environ();
  all.insert(all.end(), overrides.begin(), overrides.end());
  return dedup_env(all);
}

std::vector<std::string> environ_with(std::initializer_list<std::string> overrides) {
  return environ_with(std::span<const std::string>(overrides.begin(), overrides.size()));
}

EnvValue env_lookup(std::span<const std::string> env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && std::string_view(*it).substr(0, eq) == key) {
      return {it->substr(eq + 1), true};
    }
  }
  return {};
}

}  // namespace harbinet::base
