// Environment lists for child processes: "KEY=VALUE" entries, built explicitly.
//
//   auto env = base::environ_with({"GIT_TERMINAL_PROMPT=0", "HOME=" + home});
//   std::erase_if(env, [](const std::string& kv) { return kv.starts_with("GH_TOKEN="); });
//   cmd.env = std::move(env);
//
// Where a key occurs more than once the last entry wins, so that an override appended after
// the inherited entries takes effect: the result holds each key once, at the place of its
// last entry. Reading the runner's environment races with setenv() on another thread, as
// getenv() does; the runner sets no variables once its tasks run.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbinet::base {

// The runner's own environment, in its order.
std::vector<std::string> current_environ();

// env with repeated keys removed (the last entry of a key is kept, where it stands) and
// entries without "=" dropped.
std::vector<std::string> dedup_env(std::span<const std::string> env);

// The runner's environment followed by overrides, deduplicated: an override replaces an
// inherited entry of the same key.
std::vector<std::string> environ_with(std::span<const std::string> overrides);
std::vector<std::string> environ_with(std::initializer_list<std::string> overrides);

// The value of key in env (the last entry wins), or empty with found = false.
struct EnvValue {
  std::string value;
  bool found = false;
};
EnvValue env_lookup(std::span<const std::string> env, std::string_view key);

}  // namespace harbinet::base
