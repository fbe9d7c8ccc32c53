#!/usr/bin/env bash
# Installs the coding-agent programs the agent tests drive, at pinned versions, into
# <build dir>/agents with npm. Usage: scripts/install-agents.sh <build dir>
# Exit status 0 when they are in place (already or now), 1 when npm could not install them.
set -u
build_dir=${1:?usage: install-agents.sh <build dir>}
dest="$build_dir/agents"
claude_version=2.1.347

installed_version() {
  node -e 'process.stdout.write(require(process.argv[1]).version)' \
    "$dest/node_modules/@anthropic-ai/claude-code/package.json" 2>/dev/null
}

if [ "$(installed_version)" = "$claude_version" ] && [ -x "$dest/node_modules/.bin/claude" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "agent tests: npm is not installed" >&2
  exit 1
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"private": true}' >"$dest/package.json"
if ! timeout 300 npm install --prefix "$dest" --no-audit --no-fund --loglevel=error \
  "@anthropic-ai/claude-code@$claude_version" >"$dest/npm-install.log" 2>&1; then
  echo "agent tests: npm could not install @anthropic-ai/claude-code@$claude_version" \
    "(see $dest/npm-install.log)" >&2
  exit 1
fi
mkdir -p "$dest/home"
if ! HOME="$dest/home" timeout 60 "$dest/node_modules/.bin/claude" --version >/dev/null 2>&1; then
  echo "agent tests: the installed claude does not run (see $dest/npm-install.log)" >&2
  exit 1
fi
