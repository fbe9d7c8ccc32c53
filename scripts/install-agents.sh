#!/usr/bin/env bash
# Installs the coding-agent programs the agent tests drive, at pinned versions, into
# <build dir>/agents with npm. Usage: scripts/install-agents.sh <build dir>
# Exit status 0 when they are all in place (already or now), 1 when npm could not install
# one of them; the tests of a program that is missing are skipped and say why.
set -u
build_dir=${1:?usage: install-agents.sh <build dir>}
dest="$build_dir/agents"
claude_version=2.1.347
codex_version=0.177.3

installed_version() {
  node -e 'process.stdout.write(require(process.argv[1]).version)' \
    "$dest/node_modules/$1/package.json" 2>/dev/null
}

# install <npm package> <version> <program>
install() {
  local package=$1 version=$2 program=$3
  if [ "$(installed_version "$package")" = "$version" ] && [ -x "$dest/node_modules/.bin/$program" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    echo "agent tests: npm is not installed" >&2
    return 1
  fi
  mkdir -p "$dest"
  [ -f "$dest/package.json" ] || echo '{"private": true}' >"$dest/package.json"
  if ! timeout 300 npm install --prefix "$dest" --no-audit --no-fund --loglevel=error \
    "$package@$version" >"$dest/npm-install-$program.log" 2>&1; then
    echo "agent tests: npm could not install $package@$version" \
      "(see $dest/npm-install-$program.log)" >&2
    return 1
  fi
  mkdir -p "$dest/home"
  if ! HOME="$dest/home" CODEX_HOME="$dest/home" timeout 60 "$dest/node_modules/.bin/$program" \
    --version >/dev/null 2>&1; then
    echo "agent tests: the installed $program does not run (see $dest/npm-install-$program.log)" >&2
    return 1
  fi
}

status=0
install @anthropic-ai/claude-code "$claude_version" claude || status=1
install @openai/codex "$codex_version" codex || status=1
exit $status
