#!/usr/bin/env bash
# Regenerates docs/wizard/: runs the wizard's real-terminal tests (tmux, the sandbox, the fake
# agent) and keeps a text capture of every screen they pass, so a reviewer can read each one
# without running anything.
#
#   WIZARD_BUILD_DIR  the build with e2e_tests and harbinet-runner (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${WIZARD_BUILD_DIR:-$root/build}
out=$root/docs/wizard
command -v tmux >/dev/null || { echo "tmux is not installed (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.txt
HARBINET_WIZARD_CAPTURES=$out "$build/tests/e2e/e2e_tests" --gtest_filter='WizardTerminal.*'
ls "$out"
