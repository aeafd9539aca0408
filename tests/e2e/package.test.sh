#!/usr/bin/env bash
# Installation and the Debian package. `cmake --install` into a temporary
# prefix puts every file in place with the unit pointing into that prefix; the
# unit passes systemd's check, runs as the package's user with no core dumps
# and after the clock is synchronised, and its hardening rates 2.0 or better; `cpack`
# builds a package for /usr that lintian finds no error or warning in, whose
# dependencies were computed from the executable's libraries, and that cpack
# refuses to build with an update channel; the maintainer scripts, run by dpkg
# into a scratch root, make the service's user and group, create the
# configuration once (root's, readable by that group and by no other user),
# keep it over upgrades (handing an older version's world-readable file to
# the group) and removal and remove it and the statistics on purge; with systemd running
# they stop the service on removal, restart it on upgrade and never enable or
# start it on installation.
set -euo pipefail

build=${CUTLEDGER_BUILD_DIR:?CUTLEDGER_BUILD_DIR must name the build folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in systemd-analyze lintian dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || fail "$tool is missing: run scripts/install-deps.sh --test"
done

# --- Installed into a prefix ------------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
installed=(bin/cutledger share/cutledger/config.example.json share/doc/cutledger/README.md
  share/doc/cutledger/copyright share/doc/cutledger/changelog.gz share/man/man1/cutledger.1.gz
  lib/systemd/system/cutledger.service lib/sysusers.d/cutledger.conf)
for f in "${installed[@]}"; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
"$prefix/bin/cutledger" -version | grep -qE '^cutledger [^ ]+$' || fail "installed program does not run"

unit=$prefix/lib/systemd/system/cutledger.service
grep -qx "ExecStart=$prefix/bin/cutledger -headless -no-update -config /etc/cutledger/config.json" "$unit" ||
  fail "unit's ExecStart: $(grep ExecStart= "$unit")"
grep -qx "ExecReload=$prefix/bin/cutledger -reload \$MAINPID" "$unit" || fail "unit's ExecReload: $(grep ExecReload= "$unit")"
for line in Type=notify NotifyAccess=main Restart=on-failure RestartPreventExitStatus=78 User=cutledger \
  Group=cutledger StateDirectory=cutledger LimitCORE=0 After=time-sync.target; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# The configuration is readable by the user's group only if the service runs
# with the static user that the package makes, not one made at each start.
! grep -q '^DynamicUser=' "$unit" || fail "the unit asks for a dynamic user"
grep -qx 'u cutledger - .*' "$prefix/lib/sysusers.d/cutledger.conf" || fail "sysusers.d declares no user cutledger"
# The instance lock reads /proc/locks, which ProcSubset=pid would hide.
! grep -q '^ProcSubset=' "$unit" || fail "the unit hides /proc/locks"

# The example configuration is one the program loads.
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["cameras"] and c["output_dir"].startswith("/var/lib/cutledger")' \
  "$prefix/share/cutledger/config.example.json" || fail "example configuration"

systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
systemd-analyze security --offline=yes "$unit" >"$work/security.log" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for cutledger.service: \([0-9.]*\).*/\1/p' "$work/security.log")
[[ -n $score ]] || { cat "$work/security.log" >&2; fail "no security score"; }
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { grep '✗' "$work/security.log" >&2; fail "unit's exposure $score is above 2.0"; }

# --- The package ------------------------------------------------------------
package() {  # folder [cpack arguments...]
  local out=$1
  shift
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" "$@" >"$out.log" 2>&1)
}
package "$work/deb" || { cat "$work/deb.log" >&2; fail "cpack"; }
deb=$(ls "$work"/deb/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in "${installed[@]}"; do
  grep -qF " ./usr/$f" <<<"$contents" || fail "package lacks /usr/$f"
done
! grep -q ' \./usr/share/doc/cutledger/config.example.json' <<<"$contents" ||
  fail "the example is under /usr/share/doc, which small systems leave out"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/cutledger.service |
  grep -qx 'ExecStart=/usr/bin/cutledger -headless -no-update -config /etc/cutledger/config.json' ||
  fail "the packaged unit does not start /usr/bin/cutledger"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsodium23 libstdc++6 init-system-helpers 'systemd | systemd-standalone-sysusers'; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^\ ]+\>$ ]] || fail "Maintainer without an address: $maintainer"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "package has no $script"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done

lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian"
}

# A release with an update channel is not packaged: dpkg updates the package.
if package "$work/deb-update" -D CPACK_CUTLEDGER_UPDATE_BASE_URL=https://releases.example.org/; then
  fail "cpack built a package with an update channel"
fi
grep -q "a package must be built without an update channel" "$work/deb-update.log" ||
  { cat "$work/deb-update.log" >&2; fail "cpack's refusal does not say why"; }

# --- Maintainer scripts in a scratch root -----------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
in_root() {  # dpkg arguments...
  dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends "$@" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
config=$root/etc/cutledger/config.json
in_root -i "$deb"
[[ -x $root/usr/bin/cutledger ]] || fail "install: no program"
cmp -s "$config" "$root/usr/share/cutledger/config.example.json" || fail "install: no configuration from the example"
grep -q '^cutledger:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "install: no user cutledger: $(cat "$root/etc/passwd")"
group=$(awk -F: '$1 == "cutledger" { print $3 }' "$root/etc/group")
[[ -n $group ]] || fail "install: no group cutledger"
[[ $(stat -c '%a %u %g' "$config") == "640 0 $group" ]] ||
  fail "install: configuration's mode, owner, group: $(stat -c '%a %u %g' "$config"), not 640 0 $group"
echo '{"edited": true}' >"$config"

# A newer version of the same package: the edited configuration stays.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&.1/' "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null
# As an older version left them: the configuration and its lock file root's
# and readable by everyone.
chown 0:0 "$config"
chmod 644 "$config"
: >"$config.lock"
chmod 644 "$config.lock"
in_root -i "$work/next.deb"
[[ $(cat "$config") == '{"edited": true}' ]] || fail "upgrade: the configuration was replaced"
for f in "$config" "$config.lock"; do
  [[ $(stat -c '%a %u %g' "$f") == "640 0 $group" ]] ||
    fail "upgrade: $f's mode, owner, group: $(stat -c '%a %u %g' "$f"), not 640 0 $group"
done
# Another group given to it stays.
chgrp "$(id -g nobody)" "$config"
in_root -i "$work/next.deb"
[[ $(stat -c '%a %u %g' "$config") == "640 0 $(id -g nobody)" ]] || fail "upgrade: another group was not kept"
chgrp "$group" "$config"

# The statistics as an older version's service kept them, with a user made
# at every start: in a private folder behind a link.
mkdir -p "$root/var/lib/private/cutledger/stats"
echo '{}' >"$root/var/lib/private/cutledger/stats/current.json"
ln -s private/cutledger "$root/var/lib/cutledger"
in_root -r cutledger
[[ ! -e $root/usr/bin/cutledger ]] || fail "remove: the program is still there"
[[ -f $config && -f $root/var/lib/private/cutledger/stats/current.json ]] || fail "remove: configuration or statistics lost"
in_root -P cutledger
[[ ! -e $root/etc/cutledger && ! -e $root/var/lib/private/cutledger && ! -L $root/var/lib/cutledger ]] ||
  fail "purge: left $(cd "$root" && find etc var/lib -path '*cutledger*' | tr '\n' ' ')"
grep -q '^cutledger:' "$root/etc/passwd" || fail "purge: the system user was removed"
# As the package's user keeps them.
in_root -i "$deb"
mkdir -p "$root/var/lib/cutledger/stats"
echo '{}' >"$root/var/lib/cutledger/stats/current.json"
in_root -P cutledger
[[ ! -e $root/etc/cutledger && ! -e $root/var/lib/cutledger ]] ||
  fail "purge: left $(cd "$root" && find etc var/lib -path '*cutledger*' | tr '\n' ' ')"

# --- With systemd running ------------------------------------------------------
# The scripts as dpkg calls them on this system (not a scratch root), in a
# mount namespace whose /etc, /var/lib and /run are empty and that pretends
# systemd runs; the systemd helpers are stand-ins that record their calls.
if ! unshare -m true 2>/dev/null; then
  echo "SKIP: the systemd steps need a mount namespace (unshare -m)"
  echo "package: $(basename "$deb"), exposure $score"
  exit 0
fi
mkdir -p "$work/fake"
for helper in systemctl deb-systemd-helper deb-systemd-invoke systemd-sysusers; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$helper" >"$work/fake/$helper"
  chmod +x "$work/fake/$helper"
done
# systemd-sysusers makes the group in the namespace's empty /etc.
printf '#!/bin/sh\necho "systemd-sysusers $*" >>"$CALLS"\necho cutledger:x:990: >>/etc/group\n' \
  >"$work/fake/systemd-sysusers"
# deb-systemd-helper's questions are answered "no" (never installed, not enabled).
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"$CALLS"\ncase $1 in debian-installed|--quiet) exit 1;; esac\n' \
  >"$work/fake/deb-systemd-helper"
# Each step runs the scripts dpkg would run, in its order.
calls_of() {  # step
  local calls=$work/calls.$1
  : >"$calls"
  CALLS=$calls PATH="$work/fake:$PATH" CONTROL=$work/control STEP=$1 unshare -m sh -ec '
    for d in /etc /var/lib /run /usr/share; do mount -t tmpfs tmpfs "$d"; done
    mkdir -p /run/systemd/system /usr/share/cutledger
    echo "{}" >/usr/share/cutledger/config.example.json
    unset DPKG_ROOT
    case $STEP in
      install) "$CONTROL/postinst" configure "" ;;
      upgrade) "$CONTROL/prerm" upgrade 1.0 && "$CONTROL/postinst" configure 1.0 ;;
      remove) "$CONTROL/prerm" remove && "$CONTROL/postrm" remove ;;
      purge) "$CONTROL/postrm" purge ;;
    esac' || fail "$1: the scripts failed"
  cat "$calls"
}
calls=$(calls_of install)
grep -q "systemctl --system daemon-reload" <<<"$calls" || fail "install: no daemon-reload: $calls"
grep -qx "systemd-sysusers cutledger.conf" <<<"$calls" || fail "install: no systemd-sysusers: $calls"
! grep -qE "invoke (start|restart|try-restart)|helper enable" <<<"$calls" || fail "install enables or starts: $calls"
calls=$(calls_of upgrade)
grep -q "deb-systemd-invoke try-restart cutledger.service" <<<"$calls" || fail "upgrade: no restart: $calls"
! grep -q "invoke stop" <<<"$calls" || fail "upgrade stops the service: $calls"
calls=$(calls_of remove)
grep -q "deb-systemd-invoke stop cutledger.service" <<<"$calls" || fail "remove: no stop: $calls"
grep -q "systemctl --system daemon-reload" <<<"$calls" || fail "remove: no daemon-reload: $calls"
calls=$(calls_of purge)
grep -q "deb-systemd-helper purge cutledger.service" <<<"$calls" || fail "purge: enablement kept: $calls"

echo "package: $(basename "$deb"), exposure $score"
echo "Depends: $depends"
cat "$work/lintian.log"
