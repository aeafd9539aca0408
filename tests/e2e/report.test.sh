#!/usr/bin/env bash
# cutledger -report end to end: the report of one saved cut log (the
# hand-counted show of tests/fixtures/report), of two shows with their
# comparison, never replacing a file, and clear errors with the statuses of
# the other flags (1 for a file that does not do, 2 for a malformed line).
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
SHOW=${CUTLEDGER_FIXTURES_DIR:?}/report/cuts_2024-03-09_10-00-00.jsonl
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-report.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export TZ=UTC
cd "$tmp"

# 1. One show: the file named on standard output, in the current folder.
out=$("$BIN" -report "$SHOW") || fail "-report ended with $?"
[[ $out =~ ^report_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}(_[0-9]+)?\.html$ ]] ||
  fail "printed \"$out\""
[[ -f $out ]] || fail "no $out"
first=$out
for want in '<b>6</b><span>Schnitte</span>' '<b>00:03:10</b><span>Dauer</span>' \
  '<td>Wide</td><td>2</td><td>00:01:50</td>' '57,9 %' 'Close &lt;Up&gt; &amp; &quot;Co&quot;'; do
  grep -qF "$want" "$first" || fail "the report lacks $want"
done
! grep -q 'Vergleich' "$first" || fail "a comparison for one show"

# 2. Two shows, the second cut short by a crash (a torn last line, no
# closing line; 90 s from its first cut, Steadicam on air for the last 60): both,
# then their comparison.
python3 - "$tmp/cuts_2024-03-10_20-00-00.jsonl" <<'PY'
import json, sys
lines = [json.dumps({"time": f"2024-03-10T20:{m:02d}:{s:02d}.000Z", "live": [cam], "program": cam,
                     "cameras": [name], "transition": "cut"}, separators=(",", ":"))
         for m, s, cam, name in [(0, 0, 1, "Wide"), (0, 30, 2, "Close <Up> & \"Co\""),
                                 (1, 0, 4, "Steadicam"), (2, 0, 1, "Wide")]]
open(sys.argv[1], "w").write("\n".join(lines) + '\n{"time":"2024-03-10T20:0')
PY
out=$("$BIN" -report "$SHOW" "$tmp/cuts_2024-03-10_20-00-00.jsonl") || fail "-report of two ended with $?"
[[ -f $out && $out != "$first" ]] || fail "two shows: \"$out\""
for want in '<h1>Vergleich der Sendungen</h1>' 'cuts_2024-03-09_10-00-00.jsonl' \
  'cuts_2024-03-10_20-00-00.jsonl' 'nicht sauber beendet' '<td>Steadicam</td><td>-</td><td>66,7 %</td>'; do
  grep -qF "$want" "$out" || fail "the comparison lacks $want"
done

# 3. Nothing is replaced: the same report again is a file of its own.
sum=$(sha256sum "$first")
again=$("$BIN" -report "$SHOW")
[[ $again != "$first" && -f $again ]] || fail "the second report went to \"$again\""
[[ $(sha256sum "$first") == "$sum" ]] || fail "$first was changed"

# 4. Files that do not do, and a line without a file.
printf '' >empty.jsonl
head -c 60 "$SHOW" >torn-first.jsonl
{ head -1 "$SHOW"; echo 'not json'; tail -1 "$SHOW"; } >damaged.jsonl
mkdir folder.jsonl
while IFS='|' read -r args status message; do
  before=$(ls report_*.html | wc -l)
  set +e
  "$BIN" $args >out.txt 2>err.txt
  got=$?
  set -e
  [[ $got == "$status" ]] || fail "-report $args: status $got, want $status ($(cat err.txt))"
  grep -qF "$message" err.txt || fail "-report $args: \"$(cat err.txt)\", want \"$message\""
  [[ ! -s out.txt ]] || fail "-report $args printed $(cat out.txt)"
  [[ $(ls report_*.html | wc -l) == "$before" ]] || fail "-report $args wrote a report"
done <<EOF2
-report missing.jsonl|1|Error: reading cut log: open missing.jsonl: No such file or directory
-report empty.jsonl|1|Error: reading cut log: empty.jsonl: no change of the program in it
-report torn-first.jsonl|1|no change of the program in it
-report $SHOW damaged.jsonl|1|Error: reading cut log: damaged.jsonl:2:
-report folder.jsonl|1|Error: reading cut log: read folder.jsonl: Is a directory
-report|2|flag needs an argument: -report
EOF2
echo "PASS"
