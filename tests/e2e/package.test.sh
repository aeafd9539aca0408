#!/usr/bin/env bash
# Installation and packaging: `cmake --install` into a temporary prefix puts
# the program, its README, the example configuration and the systemd unit in
# place; the unit passes systemd's own check where that is available; `cpack`
# builds a Debian package whose file list holds the same files and whose
# dependencies were computed from the executable's libraries.
set -euo pipefail

build=${CUTLEDGER_BUILD_DIR:?CUTLEDGER_BUILD_DIR must name the build folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
for f in bin/cutledger share/doc/cutledger/README.md share/doc/cutledger/config.example.json \
  lib/systemd/system/cutledger.service; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/bin/cutledger ]] || fail "bin/cutledger is not executable"
"$prefix/bin/cutledger" -version | grep -qE '^cutledger [^ ]+$' || fail "installed program does not run"

unit=$prefix/lib/systemd/system/cutledger.service
grep -qE '^ExecStart=/.*/cutledger -headless -no-update -config /etc/cutledger/config.json$' "$unit" ||
  fail "unit's ExecStart: $(grep ExecStart= "$unit")"
for line in Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  StateDirectory=cutledger DynamicUser=yes; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done

# The example configuration is one the program loads.
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["cameras"] and c["output_dir"].startswith("/var/lib/cutledger")' \
  "$prefix/share/doc/cutledger/config.example.json" || fail "example configuration"

if command -v systemd-analyze >/dev/null; then
  # verify resolves ExecStart, so the unit is checked with the installed path.
  sed "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/cutledger|" "$unit" >"$work/cutledger.service"
  systemd-analyze verify "$work/cutledger.service" >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  }
fi

# The Debian package, built from this build's configuration.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/deb/*.deb)
pp=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
contents=$(dpkg-deb -c "$deb")
for f in ".$pp/bin/cutledger" ".$pp/share/doc/cutledger/README.md" ".$pp/share/doc/cutledger/config.example.json" \
  ".$pp/lib/systemd/system/cutledger.service"; do
  grep -qF " $f" <<<"$contents" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsodium23 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[[ -x $work/control/postinst ]] || fail "package has no postinst"
grep -qF "cp $pp/share/doc/cutledger/config.example.json /etc/cutledger/config.json" "$work/control/postinst" ||
  fail "postinst copies the example from elsewhere"
echo "package: $(basename "$deb")"
echo "Depends: $depends"
