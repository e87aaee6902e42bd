#!/usr/bin/env bash
# Start-up cost of the command line: wall time and peak resident memory of `tavrel --version` and
# `tavrel status` (the latter with a configuration file in place), over repeated runs.
# Usage: bench/startup.sh [runs]   (default 50; the program is build/tavrel)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${TAVREL_BIN:-build/tavrel}
RUNS=${1:-50}
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
HOME="$HOME_DIR" "$BIN" onboard >/dev/null

measure() {
  local label=$1; shift
  local best=999999 total=0 rss=0
  for ((i = 0; i < RUNS; i++)); do
    local start end us kb
    start=$(date +%s%N)
    HOME="$HOME_DIR" /usr/bin/time -o "$HOME_DIR/rss" -f '%M' "$BIN" "$@" >/dev/null 2>&1
    kb=$(tail -n 1 "$HOME_DIR/rss")
    end=$(date +%s%N)
    us=$(( (end - start) / 1000 ))
    total=$((total + us))
    (( us < best )) && best=$us
    (( kb > rss )) && rss=$kb
  done
  awk -v l="$label" -v t="$total" -v n="$RUNS" -v b="$best" -v r="$rss" 'BEGIN {
    printf "%-18s mean %6.2f ms   best %6.2f ms   peak RSS %5.1f MB   (%d runs)\n", l, t / n / 1000, b / 1000, r / 1024, n }'
}

measure "tavrel --version" --version
measure "tavrel status" status
# The harness itself (date, /usr/bin/time and their forks) costs a few ms: the same loop over /bin/true.
BIN=/bin/true measure "(harness: /bin/true)"
