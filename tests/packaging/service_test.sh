#!/usr/bin/env bash
# The service's settings as systemd reads them, and the miner started the way the unit
# starts it. The shipped settings file and the settings example in README.md are read by
# systemd's own environment-file reader (systemd-environment-d-generator, which reads
# environment.d files with the reader EnvironmentFile= uses); the values it gives are
# handed to the unit's ExecStart line, expanded as systemd expands it, and the miner must
# reach the development node with them: no exit 2 for a comment taken as a value. The
# settings file's monitoring line, once its # is removed, turns monitoring on. Where strace
# is installed, the miner started the unit's way, mining and serving its figures, makes
# only the system calls the unit's filter lets through (@system-service without
# @privileged), never maps memory writable and executable at once nor makes it executable
# later (MemoryDenyWriteExecute=), and opens no /proc file but its own process's
# (ProcSubset=pid).
# Skipped (status 77) where systemd is not installed.
#   service_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$src/tests/packaging/lib.sh"

generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
if [[ ! -x "$generator" ]]; then
  echo "systemd is not installed (no $generator): the settings are not read the systemd way"
  exit 77
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix=$tmp/prefix
cmake --install "$build" --component programs --prefix "$prefix" >"$tmp/install.log" \
  || { cat "$tmp/install.log"; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/tov-qel-engine.service
settings=$prefix/etc/default/tov-qel-engine
[[ -f "$unit" && -f "$settings" ]] || fail "the unit or its settings file is not installed"

# read_settings FILE: the variables FILE sets for the service, NAME=VALUE a line in the
# order of the names, read by systemd's own parser of environment files. The generator
# reads environment.d under XDG_CONFIG_HOME (and the system's environment.d folders, whose
# variables are left out here) and prints the result shell-quoted. It shares the parser
# with EnvironmentFile= but hands the values on differently in two ways: it expands $NAME
# (there must be no $ in FILE) and it drops an empty value with "invalid syntax (around
# "NAME")", where EnvironmentFile= sets NAME to the empty string.
read_settings() {
  local conf=$tmp/xdg/environment.d
  ! grep -q '\$' "$1" || fail "$(basename "$1") holds a \$: systemd-environment-d-generator would expand it"
  rm -rf "$conf" && mkdir -p "$conf"
  cp "$1" "$conf/settings.conf"
  {
    env -i XDG_CONFIG_HOME="$tmp/xdg" "$generator" 2>"$tmp/generator.err" | grep -E '^(QEL|TOV_QEL)_[A-Z_]*=' \
      | while IFS= read -r line; do
        (eval "value=${line#*=}" && printf '%s=%s\n' "${line%%=*}" "$value")
      done
    sed -n 's/^.*settings\.conf:[0-9]*: invalid syntax (around "\([A-Z_]*\)"), ignoring\.$/\1=/p' "$tmp/generator.err"
  } | LC_ALL=C sort
  if grep -v 'invalid syntax (around' "$tmp/generator.err" >&2; then fail "systemd's reader refuses $(basename "$1")"; fi
}

# The miner as the unit starts it with the settings of FILE, QEL_NODE replaced by the
# development node's URL. The ExecStart line is expanded as systemd expands it ($$ gives $,
# ${NAME} and $NAME the variable's value; the line has none of those two today) and split
# into words at blanks outside quotes. Waits for the first contact line (or the miner's
# end); the log is $tmp/miner.log and the miner keeps running until the test ends.
run_unit() {
  local file=$1 vars=() line pid status
  mapfile -t vars < <(read_settings "$file" | grep -v '^QEL_NODE=')
  vars+=("QEL_NODE=$url")
  line=$(sed -n 's/^ExecStart=//p' "$unit")
  line=$(env -i "${vars[@]}" perl -pe 's#\$(\$|\{(\w+)\}|(\w+))#$1 eq q($) ? q($) : ($ENV{$2 // $3} // q())#ge' <<<"$line")
  eval "set -- $line"
  [[ "$1" == /bin/sh && "$2" == -c && $# -eq 3 ]] || fail "the unit's command line is $*"
  if [[ -n "${miner_pid:-}" ]]; then kill "$miner_pid" 2>/dev/null || true; wait "$miner_pid" 2>/dev/null || true; fi
  env -i PATH=/usr/bin:/bin "${vars[@]}" "${tracer[@]}" "$@" >"$tmp/miner.log" 2>&1 &
  pid=$!
  miner_pid=$pid
  pids+=("$pid")
  for _ in $(seq 600); do
    if grep -qE 'connected - mining|node not reachable yet' "$tmp/miner.log"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && status=0 || status=$?
      cat "$tmp/miner.log" >&2
      fail "the miner started by the unit with $(basename "$file") ended with status $status"
    fi
    sleep 0.1
  done
  cat "$tmp/miner.log" >&2
  fail "the miner started by the unit with $(basename "$file") did not reach the node in 60 s"
}

tracer=()

# The development node, on a free loopback port.
"$build/tools/qel-devnode/qel-devnode" --listen 127.0.0.1 --port 0 --height 100 >"$tmp/node.log" 2>&1 &
pids+=($!)
url=''
for _ in $(seq 300); do
  url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$tmp/node.log" | head -n1 || true)
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$tmp/node.log"; fail "the development node did not start"; }

# The shipped file: every setting empty but the mode, and nothing else set.
got=$(read_settings "$settings")
want=$'QEL_ADDR=\nQEL_MODE=pplns\nQEL_NODE=\nQEL_THREADS=\nQEL_WORKER='
[[ "$got" == "$want" ]] || fail "systemd reads the shipped settings as:"$'\n'"$got"

# README.md shows the shipped file with example values: the same lines, comments included,
# apart from what follows an = sign.
readme=$tmp/readme-settings
awk '/^## Running as a service/ { section = 1 } section && /^```/ { if (block) exit; block = 1; next } block' \
  "$src/README.md" >"$readme"
[[ -s "$readme" ]] || fail "README.md shows no settings under \"Running as a service\""
diff <(sed 's/=.*/=/' "$settings") <(sed 's/=.*/=/' "$readme") \
  || fail "README.md's settings example is not the shipped settings file"
got=$(read_settings "$readme")
want=$'QEL_ADDR=qel10123456789abcdef0123456789abcdef01234567\nQEL_MODE=pplns\nQEL_NODE=https://pool.example.com\nQEL_THREADS=\nQEL_WORKER=rig1'
[[ "$got" == "$want" ]] || fail "systemd reads README.md's settings as:"$'\n'"$got"

# With README.md's settings the unit starts the miner with one thread per CPU.
run_unit "$readme"
grep -qF "mode: pplns | node: $url | address: qel10123456789abcdef0123456789abcdef01234567 | worker: rig1 | threads: $(nproc)" \
  "$tmp/miner.log" || { cat "$tmp/miner.log" >&2; fail "the miner's settings line"; }
# The settings file's monitoring line, with its # removed, reaches the miner: it serves
# its figures on the port given (a port that nothing listens on).
# The port lies below the system's ephemeral range (32768 on), where the connections of
# other tests running beside this one take theirs; one taken all the same between the look
# and the miner's listen is tried again with another.
port=''
for _ in $(seq 5); do
  port=''
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
  done
  [[ -n "$port" ]] || fail "no free port found"
  sed "s/^#TOV_QEL_METRICS=.*/TOV_QEL_METRICS=127.0.0.1:$port/" "$readme" >"$tmp/monitored"
  read_settings "$tmp/monitored" | grep -qx "TOV_QEL_METRICS=127.0.0.1:$port" || fail "systemd does not read TOV_QEL_METRICS"
  run_unit "$tmp/monitored"
  # The monitoring's line comes right after the first contact line.
  for _ in $(seq 100); do
    grep -qE '(monitoring: listening on|monitoring off: )' "$tmp/miner.log" && break
    sleep 0.1
  done
  grep -q 'Address already in use' "$tmp/miner.log" || break
done
summary=''
for _ in $(seq 600); do
  summary=$(curl -sf "http://127.0.0.1:$port/summary" || true)
  [[ -n "$summary" ]] && break
  sleep 0.1
done
[[ "$summary" == *'"worker":"rig1"'* ]] || { cat "$tmp/miner.log" >&2; fail "the miner started by the unit serves no summary: $summary"; }


if command -v strace >/dev/null; then
  # The system calls the unit allows: @system-service, its groups expanded, without
  # @privileged.
  syscalls_of() {
    local name
    systemd-analyze syscall-filter "$1" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p' | while read -r name; do
      if [[ "$name" == @* ]]; then syscalls_of "$name" </dev/null; else echo "$name"; fi
    done
  }
  for setting in SystemCallFilter=@system-service SystemCallFilter=~@privileged MemoryDenyWriteExecute=yes ProcSubset=pid; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting, which the traced run checks"
  done
  LC_ALL=C comm -23 <(syscalls_of @system-service | LC_ALL=C sort -u) <(syscalls_of @privileged | LC_ALL=C sort -u) \
    >"$tmp/allowed"
  [[ -s "$tmp/allowed" ]] || fail "systemd-analyze syscall-filter lists no system call"
  tracer=(strace -f -qq -o "$tmp/trace.log")
  run_unit "$tmp/monitored"
  tracer_pid=$miner_pid
  summary=''
  for _ in $(seq 600); do
    summary=$(curl -sf "http://127.0.0.1:$port/summary" || true)
    curl -sf "http://127.0.0.1:$port/metrics" >/dev/null || true
    [[ -n "$summary" ]] && grep -q 'smaps_rollup' "$tmp/trace.log" && break
    sleep 0.1
  done
  [[ -n "$summary" ]] || fail "the traced miner serves no summary"
  grep -q 'smaps_rollup' "$tmp/trace.log" || fail "the traced miner never read its huge-page figures"
  # The miner is the tracer's child (the shell exec'd it); it ends, then the tracer does.
  read -r traced </proc/"$tracer_pid"/task/"$tracer_pid"/children || true
  [[ -n "${traced:-}" ]] && kill "${traced%% *}" 2>/dev/null
  wait "$tracer_pid" 2>/dev/null || true
  miner_pid=''
  made=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$tmp/trace.log" | LC_ALL=C sort -u)
  [[ "$made" == *execve* && "$made" == *sched_setscheduler* ]] || fail "the trace holds no miner: $made"
  denied=$(LC_ALL=C comm -23 <(echo "$made") "$tmp/allowed")
  [[ -z "$denied" ]] || fail "the unit's system call filter refuses what the miner calls: $denied"
  if grep -E '^[0-9]+ +(mmap|mmap2)\(.*PROT_WRITE\|PROT_EXEC|^[0-9]+ +(mmap|mmap2)\(.*PROT_EXEC\|PROT_WRITE|^[0-9]+ +(p?key_)?mprotect\(.*PROT_EXEC' \
    "$tmp/trace.log"; then
    fail "the miner maps memory writable and executable, or makes it executable later"
  fi
  outside=$(grep -oE '"/proc/[^"]*"' "$tmp/trace.log" | grep -vE '^"/proc/(self|thread-self|[0-9]+)(/|")' | sort -u || true)
  [[ -z "$outside" ]] || fail "the miner opens /proc files of the system: $outside"
  echo "the traced miner: $(wc -l <<<"$made") system calls, all allowed by the unit's filter"
else
  echo "strace is not installed: the miner's system calls are not checked against the unit's filter"
fi

echo "settings read the systemd way, and the unit starts the miner with them: OK"
