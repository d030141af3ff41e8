#!/usr/bin/env bash
# The Debian packages cpack makes from this build tree: tov-qel-engine with the miner,
# tidewarp-hash and qel-check, their man pages, the service unit, the settings check it
# runs and its settings file (kept as a conffile), a README and its library dependencies;
# tov-qel-devnode with qel-devnode and its man page; libtwfast-dev with the engine's
# library, header, CMake package and pkg-config file in the multiarch folder, the last
# naming its prefix. The packaged programs run, the hash tool hashes a known-answer vector,
# the settings check names each empty setting, no binary keeps a .comment section, the unit
# passes systemd-analyze verify and has an exposure under 2.5 by systemd-analyze security,
# and the man pages pass groff, where those tools are installed. Every package carries its
# licence and changelog and passes lintian without an error or a warning; the miner's
# package installs, upgrades over itself, removes and purges as Debian's systemd helper
# would have it (deb_cycle.sh, in a scratch root).
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$src/tests/packaging/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
shopt -s nullglob
mains=("$tmp"/out/tov-qel-engine_*.deb) devs=("$tmp"/out/libtwfast-dev_*.deb) nodes=("$tmp"/out/tov-qel-devnode_*.deb)
shopt -u nullglob
[[ ${#mains[@]} -eq 1 && ${#devs[@]} -eq 1 && ${#nodes[@]} -eq 1 ]] \
  || { ls "$tmp/out"; fail "expected one tov-qel-engine, one tov-qel-devnode and one libtwfast-dev package"; }
main=${mains[0]} dev=${devs[0]} node=${nodes[0]}

# Every path in the package listing must be there; each entry is an extended regex.
expect_contents() {
  local deb=$1 listing
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $NF }')
  for want in "$@"; do
    grep -qE "^$want\$" <<<"$listing" || { echo "$listing" >&2; fail "$(basename "$deb") lacks $want"; }
  done
}
expect_contents "$main" \
  '-rwxr-xr-x \./usr/bin/tov-qel-engine' '-rwxr-xr-x \./usr/bin/tidewarp-hash' \
  '-rwxr-xr-x \./usr/bin/qel-check' \
  '-rw-r--r-- \./usr/share/man/man1/tov-qel-engine\.1\.gz' '-rw-r--r-- \./usr/share/man/man1/tidewarp-hash\.1\.gz' \
  '-rw-r--r-- \./usr/share/man/man1/qel-check\.1\.gz' \
  '-rw-r--r-- \./usr/lib/systemd/system/tov-qel-engine\.service' '-rw-r--r-- \./etc/default/tov-qel-engine' \
  '-rwxr-xr-x \./usr/lib/tov-qel-engine/check-settings' '-rw-r--r-- \./usr/share/doc/tov-qel-engine/README'
expect_contents "$node" \
  '-rwxr-xr-x \./usr/bin/qel-devnode' '-rw-r--r-- \./usr/share/man/man1/qel-devnode\.1\.gz'
# The engine's files in the multiarch folder, /usr/lib/<triplet>.
multiarch='[a-z0-9_]+-linux-[a-z0-9_]+'
expect_contents "$dev" \
  '-rw-r--r-- \./usr/include/twfast/tidewarp\.h' "-rw-r--r-- \\./usr/lib/$multiarch/libtwfast\\.a" \
  "-rw-r--r-- \\./usr/lib/$multiarch/cmake/twfast/twfastConfig\\.cmake" \
  "-rw-r--r-- \\./usr/lib/$multiarch/cmake/twfast/twfastTargets\\.cmake" \
  "-rw-r--r-- \\./usr/lib/$multiarch/pkgconfig/twfast\\.pc"
if dpkg-deb -c "$main" | grep -E 'include/|\.a$|cmake/'; then fail "the miner's package holds the engine's development files"; fi
# The development node is in its own package alone.
if dpkg-deb -c "$main" | grep -E 'qel-devnode'; then fail "the miner's package holds the development node"; fi
if dpkg-deb -c "$node" | grep -E '\./usr/bin/.' | grep -v qel-devnode; then fail "tov-qel-devnode holds other programs"; fi
[[ "$(dpkg-deb -f "$node" Replaces)" == "tov-qel-engine (<< 1.1-2)" && "$(dpkg-deb -f "$node" Breaks)" == "tov-qel-engine (<< 1.1-2)" ]] \
  || fail "tov-qel-devnode does not take qel-devnode over from the tov-qel-engine packages that held it"

[[ "$(dpkg-deb -f "$main" Package)" == tov-qel-engine ]] || fail "package name"
depends=$(dpkg-deb -f "$main" Depends)
for lib in libc6 libcurl4 libssl3; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -I "$main" conffiles | grep -qx /etc/default/tov-qel-engine || fail "the settings file is not a conffile"

# Each package as Debian's rules want it: its licence and changelog, a maintainer that
# answers (not on localhost), no made-up homepage; the miner's maintainer scripts.
for deb in "$main" "$node" "$dev"; do
  name=$(dpkg-deb -f "$deb" Package)
  expect_contents "$deb" "-rw-r--r-- \\./usr/share/doc/$name/copyright" "-rw-r--r-- \\./usr/share/doc/$name/changelog\\.Debian\\.gz"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ "$maintainer" =~ ^[^@\<]+\ \<[^@\>]+@[^@\>]+\>$ && "$maintainer" != *localhost* ]] || fail "$name: Maintainer: $maintainer"
  [[ -z "$(dpkg-deb -f "$deb" Homepage)" ]] || fail "$name names a homepage"
  # Every byte is read (grep -q would stop at the match and tar, still writing, would die of
  # SIGPIPE, which pipefail reports).
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" | grep -x 'License: Expat' >/dev/null \
    || fail "$name: the copyright file does not give the licence"
done
for script in postinst prerm postrm; do
  dpkg-deb -I "$main" "$script" >"$tmp/$script" || fail "the miner's package has no $script"
  sh -n "$tmp/$script" || fail "$script is not a shell script"
done

# lintian finds no error and no warning in any package (a first upload's closing no bug
# aside), no missing hardening in the programs and no .comment section.
if command -v lintian >/dev/null; then
  lintian --display-info --tag-display-limit 0 "$main" "$node" "$dev" >"$tmp/lintian.txt" 2>&1 || true
  cat "$tmp/lintian.txt"
  if grep -E '^[EW]: |^[EWI]: [^ ]+: hardening-no-|^[EWI]: [^ ]+: [a-z-]*unneeded-section' "$tmp/lintian.txt" \
    | grep -v ': initial-upload-closes-no-bugs'; then fail "lintian"; fi
else
  echo "lintian is not installed: the packages are not checked against Debian's rules"
fi

# The packaged programs run.
root=$tmp/root
dpkg-deb -x "$main" "$root"
dpkg-deb -x "$node" "$root"
dpkg-deb -x "$dev" "$root"
# No binary keeps the compilers' .comment section.
command -v readelf >/dev/null || fail "readelf is not installed"
for f in "$root"/usr/bin/* "$root"/usr/lib/*/libtwfast.a; do
  sections=$(readelf -S -W "$f") || fail "readelf $f"
  if grep -qE '[[:space:]]\.comment[[:space:]]' <<<"$sections"; then fail "${f#"$root"} has a .comment section"; fi
done
set +e
"$root/usr/bin/tov-qel-engine" -h >"$tmp/out.txt" 2>"$tmp/err.txt"
status=$?
set -e
[[ $status -eq 0 ]] && grep -q '^Usage of .*tov-qel-engine:$' "$tmp/err.txt" || fail "tov-qel-engine -h: status $status"
"$root/usr/bin/qel-devnode" --help | grep -q '^Usage: qel-devnode' || fail "qel-devnode --help"
"$root/usr/bin/qel-check" -h | grep -q '^Usage: qel-check' || fail "qel-check -h"
read -r seed header height digest <<<"$(vector_at "$src" 240)"
got=$(echo "$seed $header $height" | "$root/usr/bin/tidewarp-hash" --batch) || fail "tidewarp-hash --batch"
[[ "$got" == "$digest" ]] || fail "the packaged tidewarp-hash gives $got, expected $digest"

# The pkg-config file names its prefix, /usr: its flags are -I${prefix}/include and
# -L${prefix}/lib/<triplet>, and move with --define-variable=prefix=; a program builds with
# them against the package's files.
pcdir=$(dirname "$(find "$root/usr/lib" -path '*/pkgconfig/twfast.pc')")
[[ "$pcdir" =~ ^$root/usr/lib/$multiarch/pkgconfig$ ]] || fail "twfast.pc is in $pcdir"
if grep -F '..' "$pcdir/twfast.pc"; then fail "twfast.pc climbs out of its folder"; fi
triplet=$(basename "$(dirname "$pcdir")")
[[ "$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=prefix twfast)" == /usr ]] || fail "twfast.pc: prefix is not /usr"
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --define-variable=prefix="$root/usr" --cflags --libs twfast) || fail "pkg-config twfast"
[[ "$flags" == *"-I$root/usr/include "* && "$flags" == *"-L$root/usr/lib/$triplet "* ]] \
  || fail "pkg-config twfast with the prefix $root/usr gives $flags"
if command -v c++ >/dev/null; then
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++20 -O1 -o "$tmp/pc_consumer" "$src/tests/packaging/consumer/main.cpp" $flags \
    || fail "building against the package with pkg-config twfast ($flags)"
  check_digest "$(vector_at "$src" 240)" "$tmp/pc_consumer"
fi

# The unit as the package installs it.
unit=$root/usr/lib/systemd/system/tov-qel-engine.service
grep -qx 'EnvironmentFile=/etc/default/tov-qel-engine' "$unit" || fail "the unit's settings file"
grep -qF 'exec "/usr/bin/tov-qel-engine" ' "$unit" || fail "the unit's miner"
grep -qx 'RestartPreventExitStatus=1 2' "$unit" || fail "the unit restarts after status 1 or 2"
grep -qx 'Restart=always' "$unit" || fail "the unit does not restart the miner after a signal from outside"
# Its command line, as systemd hands it to the shell ($$ is a $), passes the settings as the
# miner's options, with one thread per CPU when QEL_THREADS is empty.
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
script=${script/exec \"\/usr\/bin\/tov-qel-engine\"/exec printf \"[%s]\"}
check=/usr/lib/tov-qel-engine/check-settings
[[ "$script" == "\"$check\" \"/etc/default/tov-qel-engine\" && exec printf "* ]] \
  || fail "the unit does not check the settings before it starts the miner: $script"
script=${script/\"$check\"/\"$root$check\"}
argv=$(env -i PATH=/usr/bin:/bin QEL_NODE=http://node QEL_ADDR=qel1x QEL_WORKER='my rig' QEL_THREADS= QEL_MODE= sh -c "$script")
[[ "$argv" == "[-node][http://node][-addr][qel1x][-worker][my rig][-threads][$(nproc)][-mode][pplns]" ]] \
  || fail "the unit runs the miner with $argv"
argv=$(env -i PATH=/usr/bin:/bin QEL_NODE=n QEL_ADDR=a QEL_WORKER= QEL_THREADS=3 QEL_MODE=solo sh -c "$script")
[[ "$argv" == "[-node][n][-addr][a][-worker][][-threads][3][-mode][solo]" ]] || fail "the unit runs the miner with $argv"
# A required setting left empty: the check names it, with the settings file, in one line of
# the journal each, and ends with status 1 (after which the unit does not restart) before
# the miner runs. Each case: QEL_NODE, QEL_ADDR, then the lines expected.
node_line="tov-qel-engine: QEL_NODE is empty in /etc/default/tov-qel-engine - set it to the node's URL"
addr_line="tov-qel-engine: QEL_ADDR is empty in /etc/default/tov-qel-engine - set it to your payout address (qel1 and 40 hexadecimal digits)"
refused() {
  local qel_node=$1 qel_addr=$2 want status
  shift 2
  want=$(printf '%s\n' "$@")
  set +e
  argv=$(env -i PATH=/usr/bin:/bin QEL_NODE="$qel_node" QEL_ADDR="$qel_addr" QEL_WORKER= QEL_THREADS= QEL_MODE= \
    sh -c "$script" 2>"$tmp/check.err")
  status=$?
  set -e
  [[ $status -eq 1 && -z "$argv" && "$(cat "$tmp/check.err")" == "$want" ]] \
    || fail "QEL_NODE='$qel_node' QEL_ADDR='$qel_addr': status $status, miner run with '$argv', said:"$'\n'"$(cat "$tmp/check.err")"
}
refused '' qel1x "$node_line"
refused http://node '' "$addr_line"
refused '' '' "$node_line" "$addr_line"
# Unset rather than empty, and with both set: nothing said, status 0.
env -i PATH=/usr/bin:/bin "$root$check" /etc/default/tov-qel-engine 2>"$tmp/check.err" && fail "the check passes without settings"
[[ $(wc -l <"$tmp/check.err") -eq 2 ]] || fail "the check without settings said: $(cat "$tmp/check.err")"
env -i QEL_NODE=n QEL_ADDR=a "$root$check" /etc/default/tov-qel-engine 2>"$tmp/check.err" || fail "the check refuses set settings"
[[ ! -s "$tmp/check.err" ]] || fail "the check with set settings said: $(cat "$tmp/check.err")"
if command -v systemd-analyze >/dev/null; then
  # The man page it names is in the package, not on this machine.
  systemd-analyze verify --man=no "$unit" 2>&1 | tee "$tmp/verify.txt"
  [[ ! -s "$tmp/verify.txt" ]] || fail "systemd-analyze verify"
  # Its sandbox as systemd-analyze security rates it, from the file (no running systemd
  # needed): an exposure under 2.5 of 10, with the settings the operators asked for.
  for setting in SystemCallFilter=@system-service SystemCallArchitectures=native ProtectProc=invisible ProcSubset=pid; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
  done
  systemd-analyze security --offline=yes "$unit" >"$tmp/security.txt" 2>&1 || { cat "$tmp/security.txt"; fail "systemd-analyze security"; }
  exposure=$(sed -n 's/^.*Overall exposure level for tov-qel-engine\.service: \([0-9.]*\) .*$/\1/p' "$tmp/security.txt")
  [[ -n "$exposure" ]] || { cat "$tmp/security.txt"; fail "systemd-analyze security gives no exposure"; }
  echo "systemd-analyze security: exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e < 2.5) }' || { cat "$tmp/security.txt"; fail "the unit's exposure is $exposure, not under 2.5"; }
else
  echo "systemd-analyze is not installed: the unit's syntax is not checked"
fi

# Installed, enabled, upgraded over itself, removed and purged, in a scratch root: the
# machine's root seen through an overlay, in a mount namespace of its own, so that
# nothing of it reaches the machine. systemd counts as running there
# (/run/systemd/system), with a systemctl that logs what it is asked; "systemctl enable"
# is the real one, which works on the unit files.
if unshare --mount true 2>/dev/null; then
  mkdir -p "$tmp/ov/upper" "$tmp/ov/work" "$tmp/ov/root"
  cp "$main" "$dev" "$node" "$src/tests/packaging/deb_cycle.sh" "$tmp/ov/upper/"
  set +e
  unshare --mount --propagation private sh -c '
    set -e
    ov=$1
    mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$ov/root"
    mount --rbind /proc "$ov/root/proc"
    mount --rbind /dev "$ov/root/dev"
    exec chroot "$ov/root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash "/$(basename "$4")" "/$(basename "$2")" "/$(basename "$3")" "/$(basename "$5")"
  ' sh "$tmp/ov" "$main" "$dev" "$src/tests/packaging/deb_cycle.sh" "$node" >"$tmp/cycle.txt" 2>&1
  status=$?
  set -e
  cat "$tmp/cycle.txt"
  [[ $status -eq 0 ]] || fail "installing, upgrading, removing and purging the packages"
else
  echo "no mount namespace here: the packages are not installed, upgraded, removed and purged"
fi

if command -v groff >/dev/null; then
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)
    [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
  done
else
  echo "groff is not installed: the man pages are not checked"
fi
echo "packages: OK"
