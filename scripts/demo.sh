#!/usr/bin/env bash
# make demo: the runner working three cards from backlog to done with nothing outside this
# machine. keldra-sandbox plays the platform (seeded from demo/seed.json) and the Gitea server
# of a bare repository made from demo/project; the scripted agent plays `claude`
# (demo/agent-scenario.json). Progress is read from the sandbox's control surface, the
# agent's log and the bare repository; the script stops everything it started.
#
#   DEMO_BUILD_DIR  the build with harbinet-runner and the sandbox programs (default: build)
#   DEMO_CARDS      how many of the seed's cards to run (default 3, the third one reworked
#                   once; the test suite runs 1)
#   DEMO_TIMEOUT    seconds before the demo gives up (default 240)
#   DEMO_PIPELINE   "lifecycle" runs the same cards through stages declared as lifecycle
#                   steps (demo/lifecycle-stages.json) instead of the fixed stage flow
#   DEMO_KEEP       set to keep the working directory (its path is printed)
#   DEMO_MODE       "loop" runs loop mode on the demo board instead (scripts/demo-loop.sh)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${DEMO_MODE:-pipeline}" = loop ]; then exec "$root/scripts/demo-loop.sh"; fi
build=${DEMO_BUILD_DIR:-$root/build}
cards=${DEMO_CARDS:-3}
pipeline=${DEMO_PIPELINE:-fixed}
case "$pipeline" in
  fixed | lifecycle) ;;
  *) echo "demo: DEMO_PIPELINE is fixed or lifecycle, not $pipeline" >&2; exit 1 ;;
esac
timeout=${DEMO_TIMEOUT:-240}

for program in "$build/harbinet-runner" "$build/sandbox/keldra-sandbox" \
  "$build/sandbox/fake-agent"; do
  [ -x "$program" ] || { echo "demo: $program is missing; run make build first" >&2; exit 1; }
done
for tool in git jq curl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run make deps" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/harbinet-demo.XXXXXX")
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

# --- The machine: git identity, the repository, the agent on PATH ---
mkdir -p "$work/home" "$work/bin" "$work/repos/demo" "$work/checkouts"
cat >"$work/home/.gitconfig" <<EOF
[user]
	name = Demo Operator
	email = demo@example.invalid
[init]
	defaultBranch = main
EOF
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
bare=$work/repos/demo/widgets.git
git init -q --bare "$bare"
git clone -q "$bare" "$work/seed-clone" 2>/dev/null
cp -R "$root/demo/project/." "$work/seed-clone/"
git -C "$work/seed-clone" add -A
git -C "$work/seed-clone" commit -q -m "A small project for the demo"
git -C "$work/seed-clone" push -q origin HEAD:refs/heads/main
rm -rf "$work/seed-clone"

ln -s "$build/sandbox/fake-agent" "$work/bin/claude"
export PATH=$work/bin:$PATH FAKE_AGENT_SCENARIO=$root/demo/agent-scenario.json \
  FAKE_AGENT_LOG=$work/agent.jsonl IS_SANDBOX=1 KELDRA_NO_SUPERVISOR=1

# The seed, with the repository's path filled in and the cards past DEMO_CARDS left out.
# With DEMO_PIPELINE=lifecycle the stages are those of demo/lifecycle-stages.json.
stages=null
if [ "$pipeline" = lifecycle ]; then stages=$(cat "$root/demo/lifecycle-stages.json"); fi
jq --argjson n "$cards" --arg repo "$bare" --argjson stages "$stages" \
  '.workspaces[0].boards[0].cards |= .[0:$n] | .workspaces[0].boards[0].repos[0].url = $repo
   | if $stages then .workspaces[0].workspace_config.pipeline_config.stages = $stages else . end' \
  <(sed -e 's#^ *//.*$##' "$root/demo/seed.json") >"$work/seed.json"

# --- The platform ---
"$build/sandbox/keldra-sandbox" --seed "$work/seed.json" --listen 127.0.0.1:0 --quiet \
  >"$work/sandbox.out" \
  2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$work/sandbox.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/sandbox.out")
[ -n "$url" ] || { echo "demo: the sandbox did not start:" >&2; cat "$work/sandbox.err" >&2; exit 1; }
state() { curl -fsS "$url/_sandbox/state"; }

# The platform's tools for the agent; the scripted agent only checks that it is there.
jq -n --arg url "$url" '{mcpServers: {keldra: {command: "uvx", args: ["harbinet-mcp"],
  env: {KELDRA_API_URL: $url}}}}' >"$work/mcp.json"

cat >"$work/runner.yaml" <<EOF
keldra:
  api_url: $url
  api_key: kld_agent_demo_0123456789
  workspace_slug: demo
llm:
  provider: claude-cli
  model: sonnet
  mcp_config_path: $work/mcp.json
git:
  base_dir: $work/checkouts
  branch_prefix: runner/
  forge: gitea
  forge_base_url: $url
  forge_token: gitea-demo-token
  merge_strategy: squash
work_loop:
  poll_interval: 1s
  idle_sleep: 1s
  max_idle_interval: 2s
telemetry:
  log_level: ${DEMO_LOG_LEVEL:-info}
EOF

echo "== harbinet demo: $cards card(s), $pipeline pipeline, platform at $url, work in $work"
started=$(date +%s)
"$build/harbinet-runner" -config "$work/runner.yaml" >"$work/runner.out" 2>"$work/runner.log" &
runner_pid=$!

# --- Following the cards ---
declare -A seen columns
say() { printf '[%3ss] %s\n' "$(($(date +%s) - started))" "$*"; }
once() { # key, message
  if [ -n "${seen[$1]:-}" ]; then return 0; fi
  seen[$1]=1
  say "$2"
}
follow() {
  local s; s=$(state) || return 0
  local line card
  while IFS=$'\t' read -r card column; do
    local last=${columns[$card]:-}
    if [ "${last##* }" != "$column" ]; then
      columns[$card]="${last:+$last }$column"
      if [ -n "$last" ]; then say "$card: moved to $column"; fi
    fi
  done < <(jq -r '.cards[] | [.id, .column_type] | @tsv' <<<"$s")
  while IFS=$'\t' read -r card line; do
    once "$card:$line" "$card: $line"
  done < <(jq -r '
    (.executions[] | [.card_id, (if .action == "review_card" then "review" else "implement" end)
       + " claimed (execution " + .id + ")"]),
    (.executions[] | select(.status == "completed" or .status == "failed")
       | [.card_id, .action + " " + .status + ": " + (.output_summary // .error_message)]),
    (.cards[] | select(.pr_url) | [.id, "pull request recorded: " + .pr_url]),
    (.notes[]? | select(.kind == "review_verdict") | [.card_id, "review note: " + .title])
    | @tsv' <<<"$s")
  if [ -s "$work/agent.jsonl" ]; then
    while IFS=$'\t' read -r run prompt; do
      once "agent:$run" "agent running (run $run): $prompt"
    done < <(jq -r 'select(.event == "invocation") | [.run, (.prompt // "" | split("\n")[0])] | @tsv' \
      "$work/agent.jsonl")
  fi
  while read -r ref; do
    [ "$ref" = main ] && continue
    once "push:$ref:$(git --git-dir="$bare" rev-parse "$ref")" "pushed $ref"
  done < <(git --git-dir="$bare" for-each-ref --format='%(refname:short)' refs/heads)
  while IFS=$'\t' read -r n head merged; do
    once "pr:$n" "pull request #$n opened from $head"
    if [ "$merged" = true ]; then once "merged:$n" "pull request #$n merged into main"; fi
  done < <(jq -r '.gitea.repositories[].pull_requests[] | [.number, .head, .merged] | @tsv' <<<"$s")
}

done_cards=0
while :; do
  follow
  done_cards=$(state | jq '[.cards[] | select(.column_type == "done")] | length')
  [ "$done_cards" -ge "$cards" ] && break
  if ! kill -0 "$runner_pid" 2>/dev/null; then
    echo "demo: the runner stopped early; its log:" >&2; tail -n 40 "$work/runner.log" >&2; exit 1
  fi
  if [ $(($(date +%s) - started)) -ge "$timeout" ]; then
    echo "demo: gave up after ${timeout}s; the runner's log:" >&2
    tail -n 40 "$work/runner.log" >&2
    exit 1
  fi
  sleep 0.5
done
elapsed=$(($(date +%s) - started))
follow
final=$(state)
stop
merges=$(git --git-dir="$bare" log --format=%s main | grep -c ' (#[0-9]*)$' || true)
if [ "$merges" -lt "$cards" ]; then
  echo "demo: the cards are done but main holds $merges merge(s) of $cards" >&2
  exit 1
fi

# --- Summary ---
echo
echo "== summary"
jq -r '.cards[] | "card \(.id) \"\(.title)\": now \(.column_type); PR \(.pr_url // "none")"' <<<"$final"
for card in "${!columns[@]}"; do
  echo "card $card passed: ${columns[$card]// / -> }"
done
jq -r --slurp '[.[] | select(.event == "invocation")] | length | "agent runs: \(.)"' \
  "$work/agent.jsonl"
echo "commits on main:"
git --git-dir="$bare" log --format='  %h %s' main
echo "executions:"
jq -r 'def usd: . * 10000 | round / 10000 | tostring;
  (.executions[] | "  \(.id) \(.card_id) \(.action) \(.status) tokens=\(.tokens_used) cost=$\(.cost_usd | usd)"),
  "total: tokens=\([.executions[].tokens_used] | add // 0) cost=$\([.executions[].cost_usd] | add // 0 | usd)"' <<<"$final"
jq -r '"reworks: \([.notes[]? | select((.title // "") | endswith("request_changes"))] | length)"' \
  <<<"$final"
echo "elapsed: ${elapsed}s"
