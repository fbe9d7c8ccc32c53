#!/usr/bin/env bash
# Installs the compiler the fuzz targets need: Debian's clang 16 with its libFuzzer and
# sanitizer runtimes. Idempotent: when both are present it only asks dpkg and returns.
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
