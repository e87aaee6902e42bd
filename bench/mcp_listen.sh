#!/usr/bin/env bash
# How long `tavrel gateway` takes until its desktop port accepts connections, without MCP servers
# and with three configured (they start in the background after the channels listen). Goal: the
# same with and without. Usage: bench/mcp_listen.sh [runs]   (default 10; the program is build/tavrel)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${TAVREL_BIN:-build/tavrel}
RUNS=${1:-10}
FAKE=$PWD/tests/fakes/fake_mcp.py
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

measure() {
  local label=$1 servers=$2 total=0 best=999999
  for ((i = 0; i < RUNS; i++)); do
    local home="$WORK/$label-$i" port
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$home/.tavrel"
    printf '{"channels": {"web": {"port": %s}, "weixin": {"enabled": false}}, "tools": {"mcpServers": %s}}' \
      "$port" "$servers" > "$home/.tavrel/config.json"
    local start end us
    start=$(date +%s%N)
    HOME="$home" TAVREL_RESOURCES_BASE_URL=http://127.0.0.1:9/r TAVREL_RELAY_URL=ws://127.0.0.1:9/ws \
      "$BIN" gateway >"$home/log" 2>&1 &
    local pid=$!
    until /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.05)" 2>/dev/null; do :; done
    end=$(date +%s%N)
    kill -INT $pid; wait $pid || true
    us=$(( (end - start) / 1000 ))
    total=$((total + us)); (( us < best )) && best=$us
  done
  awk -v l="$label" -v t="$total" -v n="$RUNS" -v b="$best" 'BEGIN {
    printf "%-22s mean %7.2f ms   best %7.2f ms   (%d runs)\n", l, t / n / 1000, b / 1000, n }'
}

measure "no MCP servers" '{}'
three=$(printf '{"a": {"command": "/usr/bin/python3", "args": ["%s"]}, "b": {"command": "/usr/bin/python3", "args": ["%s"]}, "c": {"command": "/usr/bin/python3", "args": ["%s", "--hang-init"]}}' "$FAKE" "$FAKE" "$FAKE")
measure "three MCP servers" "$three"
