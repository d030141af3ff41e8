#!/usr/bin/env bash
# Run by deb_test.sh as root inside a scratch root (never on a machine itself): installs
# the miner's package, enables the service as an administrator does, upgrades the package
# over itself, removes it and purges it, checking after each step what systemd was asked
# and which files and links are there; installs the development node's package beside it
# and purges it; then installs and purges the engine's package.
#   deb_cycle.sh MINER_DEB ENGINE_DEB [DEVNODE_DEB]
set -euo pipefail
main=$1 dev=$2 node=${3:-}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

unit=tov-qel-engine.service
link=/etc/systemd/system/multi-user.target.wants/$unit
state=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also
settings=/etc/default/tov-qel-engine
log=/tmp/systemctl.log

# systemd "runs": the maintainer scripts' guards pass, and their systemctl calls are
# logged. No policy-rc.d forbids starting services.
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
cat >/usr/local/sbin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
STUB
chmod 755 /usr/local/sbin/systemctl
real_systemctl=/usr/bin/systemctl
[[ -x $real_systemctl ]] || real_systemctl=/bin/systemctl

# calls WANT...: systemd was asked exactly WANT (one call a word pair), then the log starts
# afresh.
calls() {
  local got
  got=$(cat "$log" 2>/dev/null || true)
  rm -f "$log"
  [[ "$got" == "$1" ]] || fail "$2: systemctl was asked:"$'\n'"$got"$'\n'"expected:"$'\n'"$1"
}

dpkg -i "$main" >/dev/null
[[ -x /usr/bin/tov-qel-engine && -f /usr/lib/systemd/system/$unit && -f $settings ]] || fail "install: files missing"
calls "--system daemon-reload" "install"
[[ ! -e $link && ! -L $link ]] || fail "install enabled the service"
grep -qx "$link" "$state" || fail "install: the links an enable makes are not recorded for the purge"
echo "installed: systemd reloaded, the service neither enabled nor started"

if [[ -n "$node" ]]; then
  [[ ! -e /usr/bin/qel-devnode ]] || fail "the miner's package installed qel-devnode"
  dpkg -i "$node" >/dev/null
  [[ -x /usr/bin/qel-devnode && -f /usr/share/man/man1/qel-devnode.1.gz ]] || fail "tov-qel-devnode: files missing"
  dpkg -P tov-qel-devnode >/dev/null
  [[ ! -e /usr/bin/qel-devnode && ! -e /usr/share/doc/tov-qel-devnode ]] || fail "tov-qel-devnode: purge left files"
  [[ -x /usr/bin/tov-qel-engine ]] || fail "purging tov-qel-devnode took the miner"
  calls "" "tov-qel-devnode"
  echo "tov-qel-devnode installed beside the miner and purged"
fi

# The administrator fills in the settings and enables the service (with --root, since
# no systemd answers here: the same links, made without asking the manager).
sed -i 's|^QEL_NODE=$|QEL_NODE=https://pool.example.com|' "$settings"
"$real_systemctl" --root=/ enable "$unit" >/tmp/enable.log 2>&1 || { cat /tmp/enable.log; fail "systemctl enable"; }
[[ -L $link ]] || fail "systemctl enable made no link"

dpkg -i "$main" >/dev/null
calls "--system daemon-reload
try-restart $unit" "upgrade"
[[ -L $link ]] || fail "upgrade: the enable link is gone"
grep -qx 'QEL_NODE=https://pool.example.com' "$settings" || fail "upgrade: the settings were replaced"
echo "upgraded over itself: systemd reloaded, the service restarted if it runs, settings and link kept"

dpkg -r tov-qel-engine >/dev/null
calls "stop $unit
--system daemon-reload" "remove"
[[ ! -e /usr/bin/tov-qel-engine && ! -e /usr/lib/systemd/system/$unit ]] || fail "remove: the programs or the unit are left"
[[ -f $settings ]] || fail "remove: the settings went (they go with a purge)"
echo "removed: the service stopped, systemd reloaded, the settings kept"

dpkg -P tov-qel-engine >/dev/null
# deb-systemd-helper reloads systemd itself after removing the links.
calls "daemon-reload" "purge"
[[ ! -e $link && ! -L $link ]] || fail "purge left the enable link"
[[ ! -e $state ]] || fail "purge left deb-systemd-helper's state"
[[ ! -e $settings ]] || fail "purge left the settings"
[[ ! -e /usr/share/doc/tov-qel-engine ]] || fail "purge left /usr/share/doc/tov-qel-engine"
! dpkg-query -W tov-qel-engine >/dev/null 2>&1 || fail "purge: dpkg still knows the package"
echo "purged: the enable link, the settings and dpkg's record are gone"

dpkg -i "$dev" >/dev/null
[[ -f /usr/include/twfast/tidewarp.h && -f /usr/share/doc/libtwfast-dev/copyright ]] || fail "libtwfast-dev: files missing"
dpkg -P libtwfast-dev >/dev/null
[[ ! -e /usr/include/twfast && ! -e /usr/share/doc/libtwfast-dev ]] || fail "libtwfast-dev: purge left files"
calls "" "libtwfast-dev"
echo "libtwfast-dev installed and purged"
