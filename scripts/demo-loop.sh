#!/usr/bin/env bash
# DEMO_MODE=loop make demo: loop mode on the demo board. keldra-sandbox plays the platform
# (demo/seed.json, its cards labelled as the loop's goal, and a board loop whose completion
# query waits for every goal card to be done); the scripted agent plays `claude` and, in each
# iteration, moves one card to done through the platform's REST interface, as a real agent
# would through the platform's MCP tools. The loop switches itself off once the completion
# query finds no goal card left. Each iteration's outcome and the reason the loop switched off
# are printed; the script stops everything it started.
#
#   DEMO_BUILD_DIR  the build with harbinet-runner and the sandbox programs (default: build)
#   DEMO_CARDS      how many of the seed's cards the loop has to finish (default 2)
#   DEMO_TIMEOUT    seconds before the demo gives up (default 120)
#   DEMO_KEEP       set to keep the working directory (its path is printed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${DEMO_BUILD_DIR:-$root/build}" 2>/dev/null && pwd) ||
  { echo "demo: ${DEMO_BUILD_DIR:-$root/build} is missing; run make build first" >&2; exit 1; }
cards=${DEMO_CARDS:-2}
timeout=${DEMO_TIMEOUT:-120}

for program in "$build/harbinet-runner" "$build/sandbox/keldra-sandbox" \
  "$build/sandbox/fake-agent" "$build/sandbox/fake-mcp-server"; do
  [ -x "$program" ] || { echo "demo: $program is missing; run make build first" >&2; exit 1; }
done
for tool in jq curl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run make deps" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/harbinet-loop-demo.XXXXXX")
sandbox_pid=""
runner_pid=""
stop() {
  local pid
  for pid in "$runner_pid" "$sandbox_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  runner_pid="" sandbox_pid=""
}
finish() {
  stop
  if [ -n "${DEMO_KEEP:-}" ]; then echo "demo: kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/home" "$work/bin" "$work/loops"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
ln -s "$build/sandbox/fake-agent" "$work/bin/claude"
ln -s /bin/true "$work/bin/gh"
export PATH=$work/bin:$PATH FAKE_AGENT_SCENARIO=$work/agent-scenario.json \
  FAKE_AGENT_LOG=$work/agent.jsonl IS_SANDBOX=1

# The demo's platform without its forge: the first DEMO_CARDS cards, labelled as the goal.
jq --argjson n "$cards" '
  del(.gitea)
  | .workspaces[0].boards[0].repos[0].url = "https://git.example.invalid/widgets.git"
  | .workspaces[0].boards[0].cards |= (.[0:$n] | map(.labels = ["loop-goal"]))' \
  <(sed -e 's#^ *//.*$##' "$root/demo/seed.json") >"$work/seed.json"

"$build/sandbox/keldra-sandbox" --seed "$work/seed.json" --listen 127.0.0.1:0 --quiet \
  >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$work/sandbox.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/sandbox.out")
[ -n "$url" ] || { echo "demo: the sandbox did not start:" >&2; cat "$work/sandbox.err" >&2; exit 1; }
state() { curl -fsS "$url/_sandbox/state"; }
key=kld_agent_demo_0123456789
board=board-demo

# The board's loop, as an operator sets it up on the platform.
jq -n '{enabled: true, provider: "claude-cli", model: "sonnet",
  system_prompt: "You keep the Widgets board moving, one card per session.",
  loop_prompt: "Iteration {{.Iteration}} on board {{.BoardID}}: take the next goal card and finish it.",
  tools: ["mcp__keldra__search_cards", "mcp__keldra__move_card", "mcp__keldra__set_board_loop"],
  max_iterations: 10, iteration_delay_seconds: 1, iteration_timeout_seconds: 60,
  budget_usd: 5, max_consecutive_failures: 3, max_blocked_on_human: 2,
  completion_query: {label: "loop-goal", exclude_column_type: "done"}}' |
  curl -fsS -X PUT -H 'Content-Type: application/json' --data-binary @- \
    "$url/_sandbox/boards/$board/loop" >/dev/null

# Session n moves card n to done through the platform and says so; a session with no card
# left reports nothing_ready.
jq -n --argjson n "$cards" --arg url "$url" --arg key "$key" --arg board "$board" '
  {scenarios: ([range(1; $n + 1) | . as $i | "card-\($i)" as $card | {
    when: {run: $i},
    steps: [
      {system_init: {}},
      {assistant: "Taking \($card): moving it to done."},
      {spawn: {argv: ["curl", "-fsS", "-o", "/dev/null", "-X", "PATCH",
        "-H", "Authorization: Bearer \($key)", "-H", "Content-Type: application/json",
        "-d", "{\"column_id\": \"\($board)-done\", \"position\": 1024}",
        "\($url)/api/workspaces/demo/boards/\($board)/cards/\($card)/move"]}},
      {sleep_ms: 300},
      {result: {structured_output: {outcome: "worked", summary: "moved \($card) to done"},
                total_cost_usd: 0.04}}]}]
    + [{steps: [{system_init: {}},
        {result: {structured_output: {outcome: "nothing_ready", summary: "no goal card left"},
                  total_cost_usd: 0.01}}]}])}' >"$work/agent-scenario.json"

jq -n --arg cmd "$build/sandbox/fake-mcp-server" '{mcpServers: {keldra: {command: $cmd,
  args: ["--tools", "search_cards,move_card,set_board_loop"]}}}' >"$work/mcp.json"

cat >"$work/runner.yaml" <<EOF2
keldra:
  api_url: $url
  api_key: $key
  workspace_slug: demo
llm:
  provider: claude-cli
  model: sonnet
  mcp_config_path: $work/mcp.json
git:
  base_dir: $work/loops
telemetry:
  log_level: ${DEMO_LOG_LEVEL:-info}
EOF2

echo "== harbinet loop demo: $cards goal card(s) on $board, platform at $url, work in $work"
started=$(date +%s)
"$build/harbinet-runner" -loop -loop-board "$board" -config "$work/runner.yaml" \
  >"$work/runner.out" 2>"$work/runner.log" &
runner_pid=$!

say() { printf '[%3ss] %s\n' "$(($(date +%s) - started))" "$*"; }
declare -A seen
follow() {
  local s id line
  s=$(state) || return 0
  while IFS=$'\t' read -r id line; do
    [ -n "${seen[$id]:-}" ] && continue
    seen[$id]=1
    say "$line"
  done < <(jq -r '.executions[] | select(.status == "completed" or .status == "failed")
    | [.id, "\(.input_summary): \(.status) — \(.output_summary)"] | @tsv' <<<"$s")
}

status=0
while kill -0 "$runner_pid" 2>/dev/null; do
  follow
  if [ $(($(date +%s) - started)) -ge "$timeout" ]; then
    echo "demo: gave up after ${timeout}s; the runner's log:" >&2
    tail -n 40 "$work/runner.log" >&2
    exit 1
  fi
  sleep 0.3
done
wait "$runner_pid" || status=$?
runner_pid=""
follow
final=$(state)
echo
echo "== the loop switched off"
jq -r --arg b "$board" '.boards[] | select(.id == $b) | .loop
  | "reason: \(.disabled_reason)\ncode:   \(if .reason_code == "" then "(none)" else .reason_code end)"' \
  <<<"$final"
grep -o 'msg="loop spend recap".*' "$work/runner.log" || true
echo "runner exit status: $status"
reason=$(jq -r --arg b "$board" '.boards[] | select(.id == $b) | .loop.disabled_reason' <<<"$final")
if [ "$status" -ne 0 ] || [[ "$reason" != "run complete: completion_query returned 0 (loop-goal)" ]]; then
  echo "demo: the loop did not end on its completion query; the runner's log:" >&2
  tail -n 40 "$work/runner.log" >&2
  exit 1
fi
