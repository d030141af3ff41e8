#!/usr/bin/env bash
# The texts beside the programs say what the programs do: every TOV_QEL_ variable the
# miner reads is in its man page and, commented out, in the service's settings file; the
# README's scrape configuration is the file it names; the bench checksums the README
# quotes are the ones tidewarp-hash prints below height 240 and from 240 on; each README
# command line that builds a preset configures it first; the unit restarts the miner after anything but
# status 1 and 2.
#   texts_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$src/tests/packaging/lib.sh"
readme=$src/README.md

vars=$(grep -ohE '"TOV_QEL_[A-Z_]+"' "$src"/miner/*.cpp "$src"/miner/*.h | tr -d '"' | sort -u)
[[ -n "$vars" ]] || fail "the miner reads no TOV_QEL_ variable"
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH [^E]/p' "$src/packaging/man/tov-qel-engine.1")
for var in $vars; do
  grep -qx "\.B $var" <<<"$environment" || fail "the man page's ENVIRONMENT section lacks $var"
  grep -qE "^#$var=" "$src/packaging/systemd/tov-qel-engine.env" || fail "the settings file lacks a commented $var line"
done

yml=$(awk '/^A fleet.s Prometheus, `packaging\/prometheus\/prometheus.yml`:/ { named = 1; next }
  named && /^```yaml/ { block = 1; next } block && /^```/ { exit } block' "$readme")
[[ "$yml" == "$(cat "$src/packaging/prometheus/prometheus.yml")" ]] \
  || fail "README.md's scrape configuration is not packaging/prometheus/prometheus.yml"

for height in 239 240; do
  sum=$("$build/tools/tidewarp-hash/tidewarp-hash" --bench --height "$height" --threads 1 --seconds 0.2 \
    | sed -n 's/^checksum: \([0-9a-f]*\) .*/\1/p')
  [[ -n "$sum" ]] || fail "tidewarp-hash --bench printed no checksum at height $height"
  grep -qF "$sum" "$readme" || fail "README.md does not quote the bench checksum at height $height, $sum"
done

# A command line that builds a preset configures it first (a fresh checkout has no build).
while IFS= read -r line; do
  preset=$(grep -oE 'cmake --build --preset [a-z0-9-]+' <<<"$line" | head -n1 | awk '{ print $4 }')
  grep -qE "cmake --preset $preset && .*cmake --build --preset $preset" <<<"$line" \
    || fail "README.md builds the preset $preset without configuring it: $line"
done < <(grep -E 'cmake --build --preset [a-z0-9-]+' "$readme")

unit=$src/packaging/systemd/tov-qel-engine.service.in
grep -qx 'Restart=always' "$unit" && grep -qx 'RestartPreventExitStatus=1 2' "$unit" \
  || fail "the unit does not restart the miner after everything but status 1 and 2"
echo "man page, settings file, README and unit agree with the programs: OK"
