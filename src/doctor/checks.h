// The seven checks of the doctor, each a pure function of what it looks at, so that every
// state can be produced in tests with an injected look-up, command runner and identity.
//
//   auto git = doctor::checkGit(ctx, lookPath, run);
//   if (git.State == tui::CheckState::Failed) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "credentials/resolve.h"
#include "doctor/check.h"

namespace harbinet::doctor {

// "coding agents": claude, then codex, looked up on PATH. With rootBypass set (claude would
// refuse every run: root, bypassed permissions, no IS_SANDBOX) a found claude makes it a
// warning with the fix for that.
checkResult checkCodingAgents(const LookPathFunc& lookPath, bool rootBypass);

// "git": present and `git --version` runs.
checkResult checkGit(const base::Context& ctx, const LookPathFunc& lookPath,
                     const CommandRunner& run);

// "forge cli": `gh` present and `gh auth status` passes; warnings only.
checkResult checkForgeCLI(const base::Context& ctx, const LookPathFunc& lookPath,
                          const CommandRunner& run);

// "credentials": key and workspace resolved, with the masked key and every source.
checkResult checkCredentials(const credentials::Credentials& creds);

// "backend": what authenticating with the key found.
checkResult checkBackend(const BackendIdentity& identity,
                         const std::optional<base::Error>& identityErr);

// "mcp config": the file at `path` exists, is JSON and is not the shipped template.
checkResult checkMCPConfig(std::string_view path);

// "work dir": the clone base directory lies outside every git worktree.
checkResult checkWorkDir(std::string_view baseDir);

// The key's first 4 characters and "…" (only "…" for a key of 4 characters or fewer).
std::string maskKey(std::string_view key);

}  // namespace harbinet::doctor
