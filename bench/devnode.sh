# Sourced by the benchmark scripts: starts the development node on a free loopback port
# and removes everything the script started when it exits.
#
#   start_node [qel-devnode options...]   sets $url; the node's log is $tmp/node.log
#   pids+=("$pid")                        processes to stop on exit
#
# MINER_BIN names another miner to run (a build to compare with), the release build's
# by default.

node_bin=build/release/tools/qel-devnode/qel-devnode
miner_bin=${MINER_BIN:-build/release/miner/tov-qel-engine}
for bin in "$node_bin" "$miner_bin"; do
  [[ -x "$bin" ]] || { echo "$(basename "$0"): build $bin first" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start_node() {
  "$node_bin" --listen 127.0.0.1 --port 0 "$@" >"$tmp/node.log" 2>&1 &
  pids+=($!)
  url=''
  for _ in $(seq 100); do
    url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$tmp/node.log" | head -n1 || true)
    [[ -n "$url" ]] && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): the development node did not start" >&2
  exit 1
}
