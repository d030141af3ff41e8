#!/usr/bin/env bash
# The miner's hash rate with monitoring off and on, against the development node. Runs
# alternate off and on for ROUNDS rounds of SECONDS each; with monitoring on, /metrics and
# /summary are scraped every second, far more often than any Prometheus would. The rate
# of a run is the mean of its status lines, the first one left out (it includes building
# the VM and the dataset). Needs the release build (miner and qel-devnode).
#
#   bench/monitoring.sh [SECONDS (default 62)] [ROUNDS (default 2)] [THREADS (default: every CPU)]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-62}" rounds="${2:-2}" threads="${3:-$(nproc)}"
addr=qel10123456789abcdef0123456789abcdef01234567
source bench/devnode.sh
start_node --summary-interval 3600

# Scrapes both endpoints once a second with bash's own sockets.
scraper() {
  local port=$1
  while sleep 1; do
    for path in /metrics /summary; do
      { exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET %s HTTP/1.0\r\n\r\n' "$path" >&3 && cat <&3 >/dev/null; } 2>/dev/null || true
      exec 3<&- 2>/dev/null || true
    done
  done
}

# One run; prints the mean rate of its status lines after the first.
run() {
  local mode=$1 log="$tmp/miner.$1.$2.log" port='' miner scrape=''
  if [[ "$mode" == on ]]; then
    port=$((20000 + RANDOM % 40000))
    TOV_QEL_METRICS="127.0.0.1:$port" "$miner_bin" -node "$url" -addr "$addr" -worker "bench-$mode" \
      -threads "$threads" >"$log" 2>&1 &
    miner=$!
    scraper "$port" &
    scrape=$!
  else
    env -u TOV_QEL_METRICS "$miner_bin" -node "$url" -addr "$addr" -worker "bench-$mode" -threads "$threads" >"$log" 2>&1 &
    miner=$!
  fi
  pids+=("$miner") && [[ -n "$scrape" ]] && pids+=("$scrape")
  sleep "$seconds"
  # CPU time of the monitoring thread (scrapes and sampling), which load from other
  # programs does not inflate as it does the rates.
  local cpu=0 task
  for task in /proc/"$miner"/task/*; do
    if [[ "$(cat "$task/comm" 2>/dev/null)" == qel-monitor ]]; then
      cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "$task/stat")
    fi
  done
  kill "$miner" ${scrape:+"$scrape"} 2>/dev/null || true
  wait "$miner" ${scrape:+"$scrape"} 2>/dev/null || true
  if grep -q 'monitoring off' "$log"; then
    echo "monitoring.sh: $(grep 'monitoring off' "$log")" >&2
    exit 1
  fi
  grep -oE 'hashrate: [0-9.]+' "$log" | awk -v cpu="$cpu" 'NR > 1 { s += $2; n++ } END { printf "%.1f %d %s\n", (n ? s / n : 0), n, cpu }'
}

echo "threads: $threads, $rounds rounds of ${seconds}s each way (the machine may be shared: compare the spread)"
declare -A total=([off]=0 [on]=0)
for r in $(seq "$rounds"); do
  for mode in off on; do
    read -r rate lines cpu < <(run "$mode" "$r")
    printf 'round %d  monitoring %-3s  %10s H/s  (%d status lines)' "$r" "$mode" "$rate" "$lines"
    [[ "$mode" == on ]] && printf ', monitoring thread %ss of CPU in %ss' "$cpu" "$seconds"
    printf '\n'
    total[$mode]=$(awk -v a="${total[$mode]}" -v b="$rate" 'BEGIN { print a + b }')
  done
done
awk -v off="${total[off]}" -v on="${total[on]}" -v n="$rounds" 'BEGIN {
  printf "mean: off %.1f H/s, on %.1f H/s, on/off %.3f\n", off / n, on / n, (off > 0 ? on / off : 0) }'
