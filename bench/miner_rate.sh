#!/usr/bin/env bash
# The miner's own hash rate at a dataset height, read from its status lines as a user
# reads it. The development node hands out one job for the whole run (no new job, no new
# seed) whose share target no hash meets, so the workers never stop to submit. The miner
# runs with one thread, two, half the CPUs and one per CPU; the rate of a run is the mean of its
# status lines after the first (the first includes building the dataset and the width
# trial). F, the fill's AES work alone, comes from twfast_speed in the same run, so that
# the time per hash per thread can be set against it, at every CPU against F_all, the
# floor per copy with a copy on every CPU at once; each run also gives the miner's peak
# resident memory. TOV_QEL_WIDTH passes through to the miner. Needs the release build
# (miner, qel-devnode, twfast_speed).
#
#   bench/miner_rate.sh [SECONDS (default 80)] [HEIGHT (default 300)]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-80}" height="${2:-300}"
addr=qel10123456789abcdef0123456789abcdef01234567
speed_bin=build/release/bench/twfast_speed
[[ -x "$speed_bin" ]] || { echo "miner_rate.sh: build $speed_bin first" >&2; exit 1; }
source bench/devnode.sh
start_node --height "$height" --job-interval 86400 --difficulty 1000000000000000 \
  --block-difficulty 1000000000000000 --summary-interval 3600

floor=$("$speed_bin" --floor-only)
f_us=$(sed -n 's/^  F = \([0-9.]*\) us.*/\1/p' <<<"$floor")
f_all_us=$(sed -n 's/^  F_all = \([0-9.]*\) us.*/\1/p' <<<"$floor")
f_all_us=${f_all_us:-$f_us}
echo "F = $f_us us, F_all = $f_all_us us; height $height; ${seconds}s a run; TOV_QEL_WIDTH=${TOV_QEL_WIDTH:-(trial)}"
cpus=$(nproc)
for threads in $(printf '%s\n' 1 2 $(( cpus / 2 )) "$cpus" | awk '$1 >= 1 && $1 <= '"$cpus"' && !seen[$1]++' | sort -n); do
  log="$tmp/miner.$threads.log"
  "$miner_bin" -node "$url" -addr "$addr" -worker "rate-$threads" -threads "$threads" >"$log" 2>&1 &
  miner=$!
  pids+=("$miner")
  sleep "$seconds"
  rss=$(awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$miner/status" 2>/dev/null || echo "?")
  kill "$miner" 2>/dev/null || true
  wait "$miner" 2>/dev/null || true
  engine=$(grep -o 'engine: .*' "$log" | head -n1 || true)
  f_here=$f_us
  [[ "$threads" == "$cpus" ]] && f_here=$f_all_us
  grep -oE 'hashrate: [0-9.]+' "$log" | awk -v t="$threads" -v f="$f_us" -v fa="$f_here" -v e="$engine" -v m="$rss" \
    -v all="$([[ "$threads" == "$cpus" ]] && echo 1 || echo 0)" 'NR > 1 { s += $2; n++ }
    END {
      r = n ? s / n : 0
      printf "%s thread(s): %.1f H/s, %.1f H/s per thread", t, r, r / t
      if (r > 0) printf ", %.1f us per hash per thread = %.2f F", 1e6 * t / r, 1e6 * t / r / f
      if (r > 0 && all) printf " = %.2f F_all", 1e6 * t / r / fa
      printf ", peak RSS %s MiB  (%d status lines)\n    %s\n", m, n, e
    }'
done
