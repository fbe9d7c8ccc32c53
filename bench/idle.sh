#!/usr/bin/env bash
# The runner idling: pipeline mode against the sandbox with no work and the event stream on,
# measured side by side with bare_poller (a heartbeat on the same interval and nothing else).
# Prints resident memory (RSS and private dirty, from /proc/<pid>/smaps_rollup), threads and
# CPU seconds per idle hour for both, and their ratios.
#
#   bench/idle.sh [build dir]     IDLE_SECONDS (default 60) is the measured span
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${IDLE_SECONDS:-60}
interval=10
for program in "$build/harbinet-runner" "$build/sandbox/keldra-sandbox" "$build/bench/bare_poller"; do
  [ -x "$program" ] || { echo "idle: $program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/harbinet-idle.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/seed.json" <<'JSON'
{"users": [{"id": "user-ops", "name": "Ops"}],
 "workspaces": [{"id": "ws-idle", "slug": "idle",
   "workspace_config": {"pipeline_config": {"version": 1, "stages": [
     {"role": "implement",
      "discover": {"strategy": "unassigned_or_rework", "column_type": "backlog"},
      "claim": {"participant_role": "hero", "execution_action": "implement_card"},
      "llm": {"enabled": true, "stage": "implement"},
      "on_success": {"move_to_column_type": "review"}}]}},
   "prompt_configs": [{"id": "p-1", "slug": "implement", "stage": "implement",
     "agent_type": "claude_code", "team_role": "implement", "version": 1, "content": "work"}],
   "boards": [{"id": "board-idle", "slug": "idle", "columns": ["backlog", "review", "done"]}]}],
 "agents": [{"id": "agent-idle", "api_key": "idle-key", "name": "idler",
   "agent_type": "claude_code", "allowed_workspaces": ["idle"], "team_roles": ["implement"]}]}
JSON

"$build/sandbox/keldra-sandbox" --seed "$work/seed.json" --listen 127.0.0.1:0 --quiet \
  >"$work/sandbox.out" 2>"$work/sandbox.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sandbox.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/sandbox.out")
[ -n "$url" ] || { echo "idle: the sandbox did not start" >&2; cat "$work/sandbox.err" >&2; exit 1; }

# The runner needs a claude on PATH for its preflight; it never runs with no work.
mkdir -p "$work/bin" "$work/home"
ln -s /bin/true "$work/bin/claude"
echo '{"mcpServers": {}}' >"$work/mcp.json"
cat >"$work/runner.yaml" <<YAML
keldra:
  api_url: $url
  api_key: idle-key
  workspace_slug: idle
llm:
  provider: claude-cli
  mcp_config_path: $work/mcp.json
git:
  base_dir: $work/checkouts
  forge: gitea
  forge_base_url: $url
  forge_token: idle-token
work_loop:
  poll_interval: ${interval}s
websocket:
  enabled: true
telemetry:
  log_level: warn
YAML

clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }

# measure <name> <pid>: after a short settle, CPU over the span; memory and threads at its end.
measure() {
  local name=$1 pid=$2
  sleep 3
  kill -0 "$pid" 2>/dev/null || { echo "idle: $name ended early" >&2; exit 1; }
  local before; before=$(cpu_ticks "$pid")
  sleep "$seconds"
  kill -0 "$pid" 2>/dev/null || { echo "idle: $name ended early" >&2; exit 1; }
  local after; after=$(cpu_ticks "$pid")
  printf '%s %s %s %s %s\n' "$name" "$(kib "$pid" Rss)" "$(kib "$pid" Private_Dirty)" \
    "$(threads "$pid")" "$(awk -v t=$((after - before)) -v c="$clk" -v s="$seconds" \
      'BEGIN {printf "%.3f", t / c * 3600 / s}')"
}

echo "== idle: ${seconds}s each, heartbeat every ${interval}s, platform at $url"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config PATH=$work/bin:$PATH IS_SANDBOX=1 \
  "$build/harbinet-runner" -config "$work/runner.yaml" >/dev/null 2>"$work/runner.log" &
runner=$!
pids+=($runner)
"$build/bench/bare_poller" "$url" idle-key "$interval" 2>"$work/poller.log" &
poller=$!
pids+=($poller)

# Both idle at the same time, so that they see the same machine.
measure runner "$runner" >"$work/runner.m" &
m1=$!
measure bare_poller "$poller" >"$work/poller.m" &
m2=$!
wait "$m1" "$m2"

read -r _ r_rss r_dirty r_threads r_cpu <"$work/runner.m"
read -r _ p_rss p_dirty p_threads p_cpu <"$work/poller.m"
printf '%-12s %10s %14s %8s %14s\n' "" "RSS KiB" "private dirty" threads "CPU s/hour"
printf '%-12s %10s %14s %8s %14s\n' runner "$r_rss" "$r_dirty" "$r_threads" "$r_cpu"
printf '%-12s %10s %14s %8s %14s\n' bare_poller "$p_rss" "$p_dirty" "$p_threads" "$p_cpu"
awk -v a="$r_rss" -v b="$p_rss" -v c="$r_dirty" -v d="$p_dirty" -v e="$r_cpu" -v f="$p_cpu" \
  'BEGIN {printf "ratios       %10.2f %14.2f %8s %14s\n", a / b, c / d, "",
          (f > 0 ? sprintf("%.2f", e / f) : "-")}'
if grep -q "level=ERROR" "$work/runner.log"; then
  echo "idle: the runner logged errors:" >&2; grep "level=ERROR" "$work/runner.log" >&2
fi
