#!/usr/bin/env bash
# cmake --install of this build tree into a temporary prefix: the programs, their man pages
# (each naming every option its program's help names), the service unit naming the
# installed miner and settings file, and the engine's library;
# then a program outside the project is built against the installed engine, once through
# find_package(twfast) and once through pkg-config, and must hash known-answer vectors.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX [TOOLCHAIN_FILE]
set -euo pipefail
build=$1 src=$2 cxx=$3
# A cross build's toolchain goes on to the consumer project.
toolchain=()
[[ -n "${4:-}" ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$4")
. "$src/tests/packaging/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

for f in bin/tov-qel-engine bin/tidewarp-hash bin/qel-check bin/qel-devnode; do
  [[ -x "$prefix/$f" ]] || fail "$f is not installed"
done
for page in tov-qel-engine tidewarp-hash qel-check qel-devnode; do
  [[ -s "$prefix/share/man/man1/$page.1.gz" ]] || fail "man page $page.1.gz is not installed"
done
# Every option a program's help names is in its man page: a page left behind by a change
# to the program fails here.
for program in tov-qel-engine tidewarp-hash qel-check qel-devnode; do
  # tov-qel-engine lists its options on standard error, the tools on standard output.
  help=$("$prefix/bin/$program" -h 2>&1) || fail "$program -h exited with status $?"
  page=$(zcat "$prefix/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
  opts=$(grep -oE -- '(^|[][ (|])--?[a-z][a-z-]*[a-z]' <<<"$help" | sed 's/^[^-]*//' | sort -u || true)
  [[ -n "$opts" ]] || fail "no options found in the help of $program"
  for opt in $opts; do
    grep -qE -- "(^|[^a-z-])$opt([^a-z-]|\$)" <<<"$page" || fail "the man page of $program lacks $opt"
  done
done

unit=$prefix/lib/systemd/system/tov-qel-engine.service
[[ -f "$unit" ]] || fail "the service unit is not installed"
[[ -f "$prefix/etc/default/tov-qel-engine" ]] || fail "the settings file is not installed"
grep -qF "EnvironmentFile=$prefix/etc/default/tov-qel-engine" "$unit" || fail "the unit does not name the installed settings file"
grep -qF "exec \"$prefix/bin/tov-qel-engine\" " "$unit" || fail "the unit does not run the installed miner"
check=$prefix/lib/tov-qel-engine/check-settings
[[ -x "$check" ]] || fail "the settings check is not installed"
grep -qF "\"$check\" \"$prefix/etc/default/tov-qel-engine\" && exec " "$unit" || fail "the unit does not run the installed settings check"

# The installed engine from outside: its CMake package ...
cmake -S "$src/tests/packaging/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" >"$tmp/consumer.log" 2>&1 \
  || { cat "$tmp/consumer.log"; fail "configuring a project with find_package(twfast)"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "building against twfast::twfast"; }
check_digest "$(vector_at "$src" 0)" "$tmp/consumer/twfast_consumer"
check_digest "$(vector_at "$src" 240)" "$tmp/consumer/twfast_consumer"

# ... and its pkg-config file.
pc=$(find "$prefix" -name twfast.pc)
[[ -n "$pc" ]] || fail "twfast.pc is not installed"
# It names the prefix it is installed under, and nothing climbs out of its folder.
[[ "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=prefix twfast)" == "$prefix" ]] \
  || fail "twfast.pc does not name the prefix $prefix"
if grep -F '..' "$pc"; then fail "twfast.pc climbs out of its folder"; fi
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs twfast) || fail "pkg-config twfast"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -O1 -o "$tmp/pc_consumer" "$src/tests/packaging/consumer/main.cpp" $flags \
  || fail "building with pkg-config twfast ($flags)"
check_digest "$(vector_at "$src" 0)" "$tmp/pc_consumer"
echo "install layout, CMake package and pkg-config file: OK"
