#!/usr/bin/env bash
# Self-update from end to end: a probe program built as release 1.0.3 asks a
# local HTTPS server (test CA, test signing key) for updates and, when the
# server publishes 1.0.4 (the same probe built as 1.0.4), installs it and
# restarts into it. Every outcome of the check is tried: nothing newer, missing
# or broken metadata, missing release, bad or missing signature, untrusted
# certificate, no write permission, time limits, a failed restart, success.
set -euo pipefail

build=${CUTLEDGER_BUILD_DIR:?}
here=$(cd "$(dirname "$0")" && pwd)
old_probe=$build/update-probe
new_probe=$build/update-probe-next
[ -x "$old_probe" ] && [ -x "$new_probe" ] || { echo "update-probe targets are not built"; exit 1; }
release_name=cutledger_linux_amd64
# Exit status 77: reported as skipped, not passed.
[ "$(uname -m)" = x86_64 ] || { echo "SKIP: release names are checked for amd64 only"; exit 77; }

tmp=$(mktemp -d /tmp/cutledger-update-e2e.XXXXXX)
chmod 755 "$tmp"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }
expect_eq() {  # what, got, want
  [ "$2" == "$3" ] || fail "$1: got <<$2>> want <<$3>>"
}
expect_match() {  # what, got, glob
  # shellcheck disable=SC2053
  [[ "$2" == $3 ]] || fail "$1: <<$2>> does not match <<$3>>"
}

# --- a test CA, a server certificate for 127.0.0.1, a stranger CA ---------------
pki=$tmp/pki
mkdir -p "$pki"
ca() {  # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$pki/$1.key" -out "$pki/$1.pem" -subj "/CN=cutledger $1" 2>/dev/null
}
ca test-ca
ca stranger-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/server.key" -out "$pki/server.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/test-ca.pem" -CAkey "$pki/test-ca.key" \
  -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
chmod 644 "$pki"/*.pem

# --- signing keys: the trusted one and a stranger's -----------------------------
minisign -G -W -f -p "$pki/release.pub" -s "$pki/release.key" >/dev/null
minisign -G -W -f -p "$pki/stranger.pub" -s "$pki/stranger.key" >/dev/null
pubkey=$(tail -n 1 "$pki/release.pub")

# --- the server -----------------------------------------------------------------
www=$tmp/www
mkdir -p "$www/cutledger"
python3 "$here/update/server.py" "$www" "$pki/server.pem" "$pki/server.key" "$tmp/port" &
server_pid=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || { echo "the https server did not start"; exit 1; }
origin=https://127.0.0.1:$(cat "$tmp/port")

# publish VERSION_JSON [RELEASE_FILE [SIGNING_KEY [TRUSTED_COMMENT [-l]]]]
publish() {
  rm -f "$www/cutledger/"*
  [ -n "$1" ] && printf '%s' "$1" >"$www/cutledger/version.json"
  [ -n "${2:-}" ] || return 0
  cp "$2" "$www/cutledger/$release_name"
  [ -n "${3:-}" ] || return 0
  minisign -S -s "$3" -m "$www/cutledger/$release_name" -t "$4" ${5:-} >/dev/null
}
publish_good() { publish '{"version":"1.0.4"}' "$new_probe" "$pki/release.key" "timestamp:1 version:1.0.4"; }

# A fresh install of release 1.0.3 in $tmp/case-N/bin.
n=0
install_old() {
  n=$((n + 1))
  dir=$tmp/case-$n/bin
  mkdir -p "$dir"
  chmod 755 "$tmp/case-$n" "$dir"
  exe=$dir/cutledger
  cp "$old_probe" "$exe"
  chmod 755 "$exe"
}

# run_probe BASE CA [runner...]: runs the installed probe; sets out, err, status.
run_probe() {
  local base=$1 cafile=$2
  shift 2
  set +e
  UPDATE_PROBE_MARK="mark 42" timeout 120 "$@" "$exe" "$base" "$pubkey" "$cafile" extra "two words" \
    >"$tmp/out" 2>"$tmp/err"
  status=$?
  set -e
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
  [ -z "${UPDATE_E2E_VERBOSE:-}" ] || printf "%s\n--\n%s\n==\n" "$out" "$err"
}
ran() {  # VERSION: the probe's last line, with the unchanged arguments
  echo "running $1 with [$exe] [$base_used] [$pubkey] [$pki/test-ca.pem] [extra] [two words] env [mark 42]"
}
new_available="New version available: 1.0.4 (current: 1.0.3). Updating..."
base_used=$origin/cutledger/

expect_untouched() {
  cmp -s "$exe" "$old_probe" || fail "the executable was changed"
  local left
  left=$(ls -A "$dir")
  expect_eq "files beside the executable" "$left" "cutledger"
}

# --- nothing newer ----------------------------------------------------------------
for published in '{"version":"1.0.3"}' '{"version":"v1.0.3"}' '{"version":"1.0.4-beta"}' '{"other":"x"}'; do
  case_name="nothing newer: $published"
  publish "$published"
  install_old
  run_probe "$base_used" "$pki/test-ca.pem"
  expect_eq stdout "$out" "$(ran 1.0.3)"
  expect_eq stderr "$err" ""
  expect_eq status "$status" 0
  expect_untouched
done

# --- metadata failures ------------------------------------------------------------
case_name="metadata 404"
publish ""
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stderr "$err" "Update check failed: HTTP 404"
expect_eq stdout "$out" "$(ran 1.0.3)"
expect_untouched

case_name="metadata not JSON"
publish "<html>Not Found</html>"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_match stderr "$err" "Update check failed: parse error at line 1, column 1: *"
expect_eq stdout "$out" "$(ran 1.0.3)"

case_name="untrusted certificate"
publish_good
install_old
run_probe "$base_used" "$pki/stranger-ca.pem"
expect_match stderr "$err" "Update check failed: GET ${base_used}version.json: SSL certificate problem: *"
expect_untouched

case_name="metadata request hangs"
install_old
started=$SECONDS
run_probe "$origin/hang/cutledger/" "$pki/test-ca.pem"
expect_match stderr "$err" "Update check failed: GET $origin/hang/cutledger/version.json: *timed out after 10*"
(( SECONDS - started < 40 )) || fail "the metadata request took $((SECONDS - started)) s"
expect_untouched

# --- release failures (executable untouched) --------------------------------------
case_name="release 404"
publish '{"version":"1.0.4"}'
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stdout "$out" "$new_available"$'\n'"$(ran 1.0.3)"
expect_eq stderr "$err" "Update failed: downloading update: HTTP 404"
expect_untouched

case_name="signature missing"
publish '{"version":"1.0.4"}' "$new_probe"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stderr "$err" "Update failed: verifying update: downloading signature: HTTP 404"
expect_untouched

case_name="signed by a stranger"
publish '{"version":"1.0.4"}' "$new_probe" "$pki/stranger.key" "version:1.0.4"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_match stderr "$err" "Update failed: verifying update: signature was made with key *, not with the trusted key *"
expect_untouched

case_name="release tampered after signing"
publish_good
printf 'x' >>"$www/cutledger/$release_name"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stderr "$err" "Update failed: verifying update: signature does not match the file"
expect_untouched

case_name="signature names another version"
publish '{"version":"1.0.4"}' "$new_probe" "$pki/release.key" "timestamp:1 version:1.0.2"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stderr "$err" 'Update failed: verifying update: signed trusted comment "timestamp:1 version:1.0.2" does not name version:1.0.4'
expect_untouched

case_name="build without signing key"
publish_good
install_old
pubkey_saved=$pubkey pubkey=""
run_probe "$base_used" "$pki/test-ca.pem"
pubkey=$pubkey_saved
expect_eq stderr "$err" "Update failed: verifying update: no update signing key in this build"
expect_untouched

case_name="download stalls"
publish_good
install_old
started=$SECONDS
run_probe "$origin/stall/cutledger/" "$pki/test-ca.pem"
expect_match stderr "$err" "Update failed: downloading update: GET $origin/stall/cutledger/$release_name: Operation too slow*30 seconds*"
(( SECONDS - started < 90 )) || fail "the stalled download took $((SECONDS - started)) s"
expect_untouched

# --- no write permission (root ignores permissions: run these as nobody) ----------
as_other=()
if [ "$(id -u)" -eq 0 ]; then
  as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

case_name="read-only folder"
publish_good
install_old
if [ ${#as_other[@]} -eq 0 ]; then chmod 555 "$dir"; fi
run_probe "$base_used" "$pki/test-ca.pem" "${as_other[@]}"
expect_match stderr "$err" "Update failed: creating temp file: open $dir/cutledger-update-??????: Permission denied"
chmod 755 "$dir"
expect_untouched

if [ ${#as_other[@]} -gt 0 ]; then
  # A shared folder with the sticky bit: the temp file can be made, but the
  # executable (owned by root) cannot be moved aside.
  case_name="sticky folder, executable of another user"
  publish_good
  install_old
  chmod 1777 "$dir"
  run_probe "$base_used" "$pki/test-ca.pem" "${as_other[@]}"
  expect_eq stderr "$err" "Update failed: backing up current binary: rename $exe $exe.old: Operation not permitted"
  expect_untouched
else
  echo "SKIP: sticky-folder case needs root"
fi

# --- installed, but the restart fails -----------------------------------------------
case_name="restart fails"
printf 'not an executable\n' >"$tmp/broken-release"
publish '{"version":"1.0.4"}' "$tmp/broken-release" "$pki/release.key" "version:1.0.4"
install_old
run_probe "$base_used" "$pki/test-ca.pem"
expect_eq stdout "$out" "$new_available"$'\n'"Update complete. Restarting..."
expect_eq stderr "$err" "Restart failed: exec $exe: Exec format error"$'\n'"Please restart manually."
expect_eq status "$status" 0
cmp -s "$exe" "$tmp/broken-release" || fail "the release is not in place"

# --- success, through a redirect, legacy and prehashed signatures --------------------
for legacy in "" -l; do
  case_name="update installed and restarted ${legacy:-prehashed}"
  publish '{"version":"1.0.4"}' "$new_probe" "$pki/release.key" "timestamp:1 version:1.0.4" $legacy
  install_old
  printf 'stale' >"$exe.old"
  base_used=$origin/redirect/cutledger/
  run_probe "$base_used" "$pki/test-ca.pem"
  expect_eq stdout "$out" "$new_available"$'\n'"Update complete. Restarting..."$'\n'"$(ran 1.0.4)"
  expect_eq stderr "$err" ""
  expect_eq status "$status" 0
  cmp -s "$exe" "$new_probe" || fail "the new release is not in place"
  expect_eq mode "$(stat -c %a "$exe")" 755
  expect_eq "files beside the executable" "$(ls -A "$dir")" "cutledger"
  base_used=$origin/cutledger/
done

# --- on a terminal: a progress line while downloading, erased afterwards ------------
case_name="progress on a terminal"
publish_good
install_old
command=$(printf '%q ' env UPDATE_PROBE_MARK="mark 42" "$exe" "$base_used" "$pubkey" "$pki/test-ca.pem" extra "two words")
set +e
timeout 120 script -qec "$command" /dev/null </dev/null >"$tmp/typescript" 2>&1
status=$?
set -e
expect_eq status "$status" 0
grep -q "Downloading: .*(100%)" "$tmp/typescript" || fail "no progress line: $(cat -v "$tmp/typescript")"
# What stays on the screen once the progress line is erased: the usual lines.
shown=$(python3 -c '
import re, sys
text = open(sys.argv[1], newline="").read()
text = re.sub(r"\rDownloading:[^\r\n]*", "", text).replace("\r\x1b[K", "").replace("\r\n", "\n")
sys.stdout.write(text)' "$tmp/typescript")
expect_eq "screen" "$shown" "$new_available"$'\n'"Update complete. Restarting..."$'\n'"$(ran 1.0.4)"
cmp -s "$exe" "$new_probe" || fail "the new release is not in place"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all self-update cases passed"
