#!/usr/bin/env bash
# The example dashboard and rules against a real Prometheus scraping a real miner: the
# development node on a free port, the miner mining on it with TOV_QEL_METRICS on another
# and two workers, and Debian's prometheus scraping the miner every second as job
# "qel-miner" with the example rules loaded; the miner is scraped twice, as the rigs
# rig-a and rig-b, so that the queries meet more than one rig. Once it has scraped, every query of the
# dashboard (its variables as "All") and every rule's expression goes through
# /api/v1/query and must be answered "success"; the dashboard's queries over metrics the
# miner serves must also return data, and every rule must have been evaluated without an
# error. Queries over metrics this miner does not serve are listed. Skipped (77) without
# prometheus or curl.
#   monitoring_test.sh BUILD_DIR SOURCE_DIR MONITORING_JSON
set -euo pipefail
build=$1 src=$2 helper=$3
. "$src/tests/packaging/lib.sh"
miner=$build/miner/tov-qel-engine node=$build/tools/qel-devnode/qel-devnode
for bin in "$miner" "$node" "$helper"; do [[ -x "$bin" ]] || fail "build $bin first"; done
for tool in prometheus curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian packages prometheus, curl): skipped"; exit 77; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$? pid log
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((status != 0)); then
    for log in "$tmp"/*.log; do [[ -f "$log" ]] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; }; done >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A TCP port nothing listens on (state 0A in /proc/net/tcp*); taking it may still race,
# so the callers try again on another.
free_port() {
  local port hex
  while :; do
    port=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$port")
    awk -v hex="$hex" '$4 == "0A" && index($2 " ", hex) { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return; }
  done
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, at most SECONDS.
wait_for() {
  local limit=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what within ${limit}s"
    sleep 0.2
  done
}
alive() { kill -0 "$1" 2>/dev/null; }

"$node" --listen 127.0.0.1 --port 0 --height 1 --difficulty 200 --summary-interval 3600 >"$tmp/node.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
node_url() { url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$tmp/node.log" | head -n1) && [[ -n "$url" ]]; }
wait_for 60 "the development node printed its address" node_url

# The miner, on another free port until one is its own.
metrics_up() { curl -fsS --max-time 5 -o "$tmp/metrics.txt" "http://127.0.0.1:$mport/metrics" 2>/dev/null; }
miner_ready() { metrics_up || grep -q 'monitoring off' "$tmp/miner.log" || ! alive "$miner_pid"; }
for attempt in 1 2 3 4 5; do
  mport=$(free_port)
  TOV_QEL_METRICS="127.0.0.1:$mport" "$miner" -node "$url" -addr qel10123456789abcdef0123456789abcdef01234567 \
    -worker monitoring -threads 2 >"$tmp/miner.log" 2>&1 &
  miner_pid=$!
  pids+=("$miner_pid")
  wait_for 60 "the miner answered on /metrics" miner_ready
  metrics_up && break
  alive "$miner_pid" || fail "the miner exited"
  kill "$miner_pid" && wait "$miner_pid" 2>/dev/null || true
  ((attempt < 5)) || fail "the miner found no port to serve its metrics on"
done

cp "$src/packaging/prometheus/qel-miner-rules.yml" "$tmp/rules.yml"
cat >"$tmp/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - rules.yml
scrape_configs:
  - job_name: qel-miner
    static_configs:
      - targets: ["127.0.0.1:$mport"]
        labels:
          instance: rig-a
      - targets: ["127.0.0.1:$mport"]
        labels:
          instance: rig-b
YAML
promtool check config "$tmp/prometheus.yml" >"$tmp/promtool.log" 2>&1 || fail "promtool check config: $(cat "$tmp/promtool.log")"
prom_ready() { curl -fsS --max-time 5 -o /dev/null "http://127.0.0.1:$pport/-/ready" 2>/dev/null || ! alive "$prom_pid"; }
for attempt in 1 2 3 4 5; do
  pport=$(free_port)
  prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/tsdb" \
    --web.listen-address="127.0.0.1:$pport" --log.level=warn >"$tmp/prometheus.log" 2>&1 &
  prom_pid=$!
  pids+=("$prom_pid")
  wait_for 60 "prometheus got ready" prom_ready
  alive "$prom_pid" && break
  ((attempt < 5)) || fail "prometheus did not start (prometheus.log)"
done

query() { curl -sS --max-time 20 --data-urlencode "query=$1" "http://127.0.0.1:$pport/api/v1/query"; }
has_data() { query "$1" | grep -q '"status":"success".*"result":\[{'; }
# Scraped as both rigs, and often enough for a rate over a minute; then every rule
# evaluated once.
scraped() {
  query 'count(up{job="qel-miner"} == 1 and count_over_time(up{job="qel-miner"}[1m]) >= 5) == 2' |
    grep -q '"status":"success".*"result":\[{'
}
wait_for 90 "prometheus scraped the miner (up{job=\"qel-miner\"} == 1, five scrapes of each rig)" scraped
rules_evaluated() {
  curl -fsS --max-time 20 "http://127.0.0.1:$pport/api/v1/rules" >"$tmp/rules.json" &&
    "$helper" rules <"$tmp/rules.json" >"$tmp/rules.txt" && [[ -s "$tmp/rules.txt" ]] &&
    ! cut -f1 "$tmp/rules.txt" | grep -q ' unknown$'
}
wait_for 60 "prometheus evaluated every rule" rules_evaluated

served=$(grep -oE '^[a-zA-Z_:][a-zA-Z0-9_:]*' "$tmp/metrics.txt" | sort -u)
missing=()
checked=0
# check WHERE QUERY DATA: QUERY must be answered "success", and return data when DATA is
# "data" and the miner serves every metric it names.
check() {
  local where=$1 expr=$2 want=$3 answer name absent=()
  answer=$(query "$expr") || fail "$where: no answer from prometheus to $expr"
  grep -q '"status":"success"' <<<"$answer" || fail "$where: $expr: $answer"
  for name in $(grep -oE '\b(qel_miner_[a-z0-9_]+|process_[a-z0-9_]+)' <<<"$expr" | sort -u); do
    grep -qx "$name" <<<"$served" || absent+=("$name")
  done
  if ((${#absent[@]})); then
    missing+=("${absent[@]}")
    echo "not served by this miner (${absent[*]}): $where: $expr"
  elif [[ "$want" == data ]]; then
    grep -q '"result":\[{' <<<"$answer" || fail "$where: no data for $expr: $answer"
  fi
  checked=$((checked + 1))
}

dashboard=$("$helper" dashboard "$src/packaging/prometheus/qel-miner-dashboard.json") \
  || fail "the dashboard is not well-formed"
while IFS=$'\t' read -r where expr; do
  expr=${expr//\$__rate_interval/1m} expr=${expr//\$__interval/1m} expr=${expr//\$__range/1m}
  expr=${expr//\$\{job\}/.*} expr=${expr//\$job/.*} expr=${expr//\$\{instance\}/.*} expr=${expr//\$instance/.*}
  [[ "$expr" =~ ^label_values\((.*),\ *[A-Za-z_]+\)$ ]] && expr=${BASH_REMATCH[1]}
  [[ "$expr" != *'$'* ]] || fail "$where: a variable is left in $expr"
  check "dashboard $where" "$expr" data
done <<<"$dashboard"

rules=$(grep -cE '^[[:space:]]*- (alert|record):' "$tmp/rules.yml")
[[ $(wc -l <"$tmp/rules.txt") -eq $rules ]] || fail "prometheus loaded $(wc -l <"$tmp/rules.txt") rules of $rules"
while IFS=$'\t' read -r where expr; do
  [[ "$where" == *' ok' ]] || fail "rule ${where% *} evaluated with health ${where##* }: $(cat "$tmp/rules.json")"
  check "rule ${where% *}" "$expr" any
done <"$tmp/rules.txt"

if ((${#missing[@]})); then
  echo "metrics the dashboard or the rules use that this miner does not serve: $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
fi
echo "$checked dashboard and rule queries answered by prometheus scraping the miner: OK"
