#!/usr/bin/env bash
# Installs the official MCP TypeScript SDK at a pinned version into <build dir>/mcp-sdk with
# npm, for the MCP server the loop-mode probe tests talk to
# (sandbox/mcp_sdk_server/server.cjs). Usage: scripts/install-mcp-sdk.sh <build dir>
# Exit status 0 when it is in place (already or now), 1 when npm could not install it.
set -u
build_dir=${1:?usage: install-mcp-sdk.sh <build dir>}
mkdir -p "$build_dir" || exit 1
dest="$(cd "$build_dir" && pwd)/mcp-sdk"
sdk_version=1.32.2

installed_version() {
  node -e 'process.stdout.write(require(process.argv[1]).version)' \
    "$dest/node_modules/@modelcontextprotocol/sdk/package.json" 2>/dev/null
}

if [ "$(installed_version)" = "$sdk_version" ]; then
  exit 0
fi
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "mcp sdk: npm or node is not installed" >&2
  exit 1
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"private": true}' >"$dest/package.json"
if ! timeout 300 npm install --prefix "$dest" --no-audit --no-fund --loglevel=error \
  "@modelcontextprotocol/sdk@$sdk_version" >"$dest/npm-install.log" 2>&1; then
  echo "mcp sdk: npm could not install @modelcontextprotocol/sdk@$sdk_version" \
    "(see $dest/npm-install.log)" >&2
  exit 1
fi
if [ "$(installed_version)" != "$sdk_version" ]; then
  echo "mcp sdk: @modelcontextprotocol/sdk@$sdk_version is not in place after npm install" >&2
  exit 1
fi
