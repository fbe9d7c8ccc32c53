#!/usr/bin/env bash
# The work loop's folders follow a card's road; a folder may include its own headers and
# those of the folders before it in this order, never one further along the road.
# Prints every include that runs the other way and exits 1 when there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}/src/workloop"
order=(agent prompts loop claim park ship stage rework kinds loopmode)

rank() {
  local i
  for i in "${!order[@]}"; do
    if [ "${order[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

status=0
for dir in "$root"/*/; do
  folder=$(basename "$dir")
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$folder: a work-loop folder that is not on the road (add it to ${0##*/})"
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    target=$(sed -E 's|.*"workloop/([a-z_]+)/.*|\1|' <<<"$include")
    if [ "$(rank "$target")" -gt "$own" ]; then
      echo "${file#"$root"/}:$line: includes $target/, which comes after $folder/ on the road"
      status=1
    fi
  done < <(grep -rnE '^#include "workloop/[a-z_]+/' "$dir" || true)
done
for file in "$root"/*.h "$root"/*.cpp; do
  if [ -e "$file" ]; then
    echo "${file#"$root"/}: every work-loop file belongs in the folder of its stretch of the road"
    status=1
  fi
done
exit "$status"
