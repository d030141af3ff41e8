#!/usr/bin/env bash
# The example Grafana dashboard is a dashboard: valid JSON with a title, a uid and a schema
# version, a data source variable every panel and query variable uses, panels inside the
# 24 columns with unique ids and at least one Prometheus query each, and no variable used
# that the dashboard does not define (monitoring_json checks all that). Its panels cover
# hash rates (fleet, rig, worker), verdicts, the node in use, the width, uptime and
# memory. And the examples folder's README and install rule name every example file.
#   dashboard_test.sh BUILD_DIR SOURCE_DIR MONITORING_JSON
set -euo pipefail
build=$1 src=$2 helper=$3
. "$src/tests/packaging/lib.sh"
examples=$src/packaging/prometheus
dashboard=$examples/qel-miner-dashboard.json
[[ -d "$build" ]] || fail "no build directory $build"

queries=$("$helper" dashboard "$dashboard") || fail "$dashboard is not a well-formed dashboard (above)"
panels=$(grep -vc '^variable ' <<<"$queries" || true)
(( panels >= 10 )) || fail "the dashboard has $panels panel queries, expected at least 10"

for metric in qel_miner_hashrate qel_miner_hashes_total qel_miner_worker_hashrate qel_miner_submissions_total \
  qel_miner_node_in_use qel_miner_worker_hashes_in_flight qel_miner_start_time_seconds \
  qel_miner_last_share_timestamp_seconds process_resident_memory_bytes; do
  grep -v '^variable ' <<<"$queries" | grep -qE "(^|[^a-z_:])$metric([^a-z_:]|$)" \
    || fail "no panel of the dashboard queries $metric"
done
for outcome in accepted stale rejected; do
  grep -qE "qel_miner_submissions_total\{[^}]*outcome=[~]?\"[^\"]*$outcome" <<<"$queries" \
    || fail "no panel of the dashboard shows $outcome verdicts"
done
# Per rig and per worker, as well as the fleet's sum.
grep -qF 'sum by (instance) (qel_miner_hashrate' <<<"$queries" || fail "no panel shows the hash rate by rig"
grep -qF "{{worker}}" "$dashboard" || fail "no panel tells the workers apart"

# The files of the examples folder are all in its README and its install rule.
for file in "$examples"/*; do
  name=$(basename "$file")
  [[ "$name" == CMakeLists.txt || "$name" == README ]] && continue
  grep -qF "$name" "$examples/README" || fail "packaging/prometheus/README does not describe $name"
  grep -qE "(^|[[:space:]])$name([[:space:]]|\)|$)" "$examples/CMakeLists.txt" \
    || fail "packaging/prometheus/CMakeLists.txt does not install $name"
done
grep -qE "(^|[[:space:]])README([[:space:]]|\)|$)" "$examples/CMakeLists.txt" \
  || fail "packaging/prometheus/CMakeLists.txt does not install the README"
echo "the dashboard's $panels panel queries and the examples folder: OK"
