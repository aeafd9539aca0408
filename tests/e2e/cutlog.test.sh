#!/usr/bin/env bash
# The cut log end to end: the built program in tmux hears TSL tallies from the
# emulator over loopback; /api/cuts must hold every change, /api/edl one event
# per program stretch with contiguous record times and lengths within a frame
# of the stretches; "s" writes an EDL beside the statistics file, and after a
# termination signal the JSON Lines file, current.json and current.edl are there.
set -euo pipefail

. "$(dirname "$0")/emulator_helpers.sh" cutlog

web_port=$(free_port tcp)
tsl_port=$(free_port udp)
api="http://127.0.0.1:$web_port/api"
out="$tmp/stats"

python3 - "$tmp/config.json" "$out" "$tsl_port" "$web_port" <<'PY'
import json, sys
path, out, tsl, web = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
json.dump({"source": "tsl", "atem_ip": "", "me_block": 1, "tsl_port": tsl,
           "cameras": [{"id": 1, "name": "Wide"}, {"id": 2, "name": "Close Up"},
                       {"id": 3, "name": "Kran Süd"}],
           "reset_time": "", "output_dir": out, "web_port": web}, open(path, "w"), indent=2)
PY

T -f /dev/null new-session -d -s main -x 130 -y 50 -c "$tmp" \
  "'$BIN' -no-update -config '$tmp/config.json' 2>'$tmp/main.stderr'; echo \$? >'$tmp/main.exit'; sleep 600"

wait_screen "Connected to tsl" 30 || fail "no \"Connected to tsl\" on screen"

# Program 1 from the start, then cuts and a mix (on TSL: the new tally comes
# on while the old one is still on, so the program changes at its start).
cat >"$tmp/show.txt" <<'EOF'
wait 1s
cut 2
wait 1500ms
cut 3
wait 1200ms
mix 1 800ms
wait 1s
cut 2
wait 1s
quit
EOF
"$SIM" tsl --to "127.0.0.1:$tsl_port" --version 5.0 --displays 4 --script "$tmp/show.txt" \
  >"$tmp/sim.out" 2>&1 &
sim_pid=$!

# The first picture, three cuts, the mix's two changes and the last cut.
want_events=6
want_stretches=5
deadline=$((SECONDS + 30))
until [[ $(curl -fsS "$api/cuts" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))') == "$want_events" ]]; do
  ((SECONDS < deadline)) || fail "/api/cuts: not $want_events events: $(curl -sS "$api/cuts")"
  sleep 0.2
done
wait "$sim_pid" || fail "emulator failed"
sim_pid=""

curl -fsS -D "$tmp/cuts.head" "$api/cuts" >"$tmp/cuts.json"
grep -qi '^Content-Type: application/json' "$tmp/cuts.head" || fail "/api/cuts content type"
grep -qi '^Access-Control-Allow-Origin: \*' "$tmp/cuts.head" || fail "/api/cuts CORS header"
curl -fsS -D "$tmp/edl.head" "$api/edl" >"$tmp/sample.edl"
curl -fsS "$api/edl?fps=29.97" >"$tmp/df.edl"
status=$(curl -sS -o "$tmp/bad.txt" -w '%{http_code}' "$api/edl?fps=26")
[[ $status == 400 ]] || fail "/api/edl?fps=26 answered $status"
grep -qi '^Content-Type: text/plain; charset=utf-8' "$tmp/edl.head" || fail "/api/edl content type"

# Checks an EDL against the cut log: one event per program stretch (a
# dissolve is two lines with one number), each record-in the previous
# record-out, and lengths within a frame of the stretches. A stretch that
# ended a mix begins where the mix began; the last ends at the request, so
# its length is not checked.
check_edl() {  # edl cuts.json fps drop(0|1) stretches
  python3 - "$@" <<'PY' || fail "EDL $1"
import json, re, sys
from datetime import datetime
edl, cuts, fps, drop, want = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
nominal = round(fps)
def frames(tc):
    h, m, s, f = map(int, re.split("[:;]", tc))
    n = ((h * 60 + m) * 60 + s) * nominal + f
    if drop:
        minutes = h * 60 + m
        n -= (nominal // 15) * (minutes - minutes // 10)
    return n
lines = open(edl, encoding="utf-8").read().split("\n")
assert lines[0].startswith("TITLE: cuts_"), lines[0]
assert lines[1] == ("FCM: DROP FRAME" if drop else "FCM: NON-DROP FRAME"), lines[1]
rows = [l.split() for l in lines if re.match(r"^\d{3,} ", l)]
sep = ";" if drop else ":"
for r in rows:
    assert all(sep in tc for tc in r[-4:]), r
    assert r[-4:-2] == r[-2:], f"source differs from record: {r}"
for a, b in zip(rows, rows[1:]):
    assert a[-1] == b[-2], f"not contiguous: {a[-1]} then {b[-2]}"
events = {}
for r in rows:
    events.setdefault(r[0], []).append(r)
assert len(events) == want, f"{len(events)} events, want {want}"
t = lambda ev: datetime.fromisoformat(ev["time"].replace("Z", "+00:00"))
log = json.load(open(cuts))["events"]
starts, mixes, begun = [], [], None
for i, ev in enumerate(log):
    if begun is not None and ev["program"] == log[begun]["program"]:
        continue
    start, j = t(ev), i - 1
    while ev["transition"] == "mix" and begun is not None and j > begun and log[j]["transition"] == "mix":
        start, j = t(log[j]), j - 1
    starts.append(start)
    mixes.append((t(ev) - start).total_seconds() * fps)
    begun = i
assert len(starts) == want, f"{len(starts)} stretches in the cut log"
for (number, ev), a, b, mix in zip(events.items(), starts, starts[1:] + [None], mixes):
    if b is not None:
        length = frames(ev[-1][-1]) - frames(ev[0][-2])
        real = (b - a).total_seconds() * fps
        assert abs(length - real) <= 1, f"{number}: {length} frames, stretch {real:.2f}"
    if mix > 0:
        assert [r[3] for r in ev] == ["C", "D"], f"{number}: not a dissolve: {ev}"
        assert abs(int(ev[1][4]) - mix) <= 1, f"{number}: dissolve {ev[1][4]}, mix {mix:.2f}"
    else:
        assert [r[3] for r in ev] == ["C"], f"{number}: not a cut: {ev}"
PY
}
check_edl "$tmp/sample.edl" "$tmp/cuts.json" 25 0 "$want_stretches"
check_edl "$tmp/df.edl" "$tmp/cuts.json" 29.97 1 "$want_stretches"
start=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session_start"])' "$tmp/cuts.json")
stamp=$(python3 -c 'import sys; s = sys.argv[1]; print(s[:10] + "_" + s[11:19].replace(":", "-"))' "$start")
grep -qF "Content-Disposition: attachment; filename=\"cuts_$stamp.edl\"" "$tmp/edl.head" ||
  fail "/api/edl Content-Disposition: $(grep -i disposition "$tmp/edl.head")"
grep -qi '^X-Edl-Parts: 1' "$tmp/edl.head" || fail "/api/edl X-Edl-Parts: $(grep -i parts "$tmp/edl.head")"
[[ $(grep -c '^\* FROM CLIP NAME: ' "$tmp/sample.edl") -ge $want_stretches ]] || fail "events without a clip name"
# The same session as timelines, read back and checked in sync.
for kind in xml otio; do
  curl -fsS "$api/timeline.$kind" >"$tmp/timeline.$kind"
  python3 "$CUTLEDGER_SOURCE_DIR/tests/timeline_check.py" "$kind" "$tmp/timeline.$kind" >"$tmp/timeline.$kind.txt" ||
    fail "/api/timeline.$kind: $(cat "$tmp/timeline.$kind.txt")"
done
for reel in WIDE CLOSE_UP KRAN_SUE; do
  grep -q "^[0-9]\{3\}  $reel " "$tmp/sample.edl" || fail "no reel $reel"
done

# "s": statistics and their EDL side by side.
T send-keys -t main s
deadline=$((SECONDS + 20))
until compgen -G "$out/stats_*.otio" >/dev/null; do
  ((SECONDS < deadline)) || fail "no EDL and timelines beside the saved statistics: $(ls "$out")"
  sleep 0.2
done
saved=$(compgen -G "$out/stats_*.json")
for ext in edl xml html; do
  [[ -f ${saved%.json}.$ext ]] || fail "$ext name differs from the statistics file $saved"
done
check_edl "${saved%.json}.edl" "$tmp/cuts.json" 25 0 "$want_stretches"

# The termination signal: the final save writes current.json and current.edl.
pid=$(pgrep -P "$(T display-message -p -t main '#{pane_pid}')")
kill -TERM "$pid"
deadline=$((SECONDS + 20))
until [[ -s $tmp/main.exit ]]; do
  ((SECONDS < deadline)) || fail "no end after SIGTERM"
  sleep 0.2
done
[[ -f $out/current.json ]] || fail "no current.json"
grep -qF '<h2>Zeitleiste</h2>' "$out/current.html" || fail "no report beside current.json"
check_edl "$out/current.edl" "$tmp/cuts.json" 25 0 "$want_stretches"
jsonl="$out/cuts_$stamp.jsonl"
[[ -f $jsonl ]] || fail "no $jsonl: $(ls "$out")"
python3 - "$jsonl" "$tmp/cuts.json" <<'PY' || fail "the JSON Lines file differs from /api/cuts"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "no line feed after the last line"
# The clean end closes the session with a line of its own.
assert "closed" in json.loads(lines[-2]), lines[-2]
assert [json.loads(l) for l in lines[:-2]] == json.load(open(sys.argv[2]))["events"]
PY

# A switcher reports its transitions: a mix becomes a dissolve.
T kill-session -t main
cat >"$tmp/mix.txt" <<'EOF'
sync 30s
wait 1s
cut 2
sync 30s
wait 1s
mix 3 1000ms
sync 30s
wait 1500ms
EOF
"$SIM" atem --port 0 --script "$tmp/mix.txt" >"$tmp/sim.out" 2>&1 &
sim_pid=$!
deadline=$((SECONDS + 10))
until grep -q '^[0-9.]* listening ' "$tmp/sim.out"; do
  ((SECONDS < deadline)) || fail "the switcher emulator did not start"
  sleep 0.2
done
atem_port=$(sed -n 's/^[0-9.]* listening 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/sim.out")
python3 - "$tmp/atem.json" "$tmp/atem-stats" "$atem_port" "$web_port" <<'PY'
import json, sys
path, out, atem, web = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
json.dump({"source": "atem", "atem_ip": "127.0.0.1:" + atem, "me_block": 1, "tsl_port": 40001,
           "cameras": [{"id": i, "name": "Cam %d" % i} for i in range(1, 5)],
           "reset_time": "", "output_dir": out, "web_port": web}, open(path, "w"), indent=2)
PY
T new-session -d -s atem -x 130 -y 50 -c "$tmp" "'$BIN' -no-update -config '$tmp/atem.json' 2>'$tmp/atem.stderr'; sleep 600"
# The first picture, the cut, the mix's start and its end.
deadline=$((SECONDS + 60))
until [[ $(curl -fsS "$api/cuts" 2>/dev/null | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))' 2>/dev/null) == 4 ]]; do
  ((SECONDS < deadline)) || fail "/api/cuts after the mix: $(curl -sS "$api/cuts")"
  sleep 0.2
done
curl -fsS "$api/cuts" >"$tmp/mix-cuts.json"
curl -fsS "$api/edl" >"$tmp/mix.edl"
check_edl "$tmp/mix.edl" "$tmp/mix-cuts.json" 25 0 3
grep -q '^003  CAM_3    V     D    0[0-9][0-9] ' "$tmp/mix.edl" || fail "no dissolve to CAM_3"
# Ended here, so that its final save is done before the folder is removed.
pid=$(pgrep -P "$(T display-message -p -t atem '#{pane_pid}')")
kill -TERM "$pid"
deadline=$((SECONDS + 20))
while kill -0 "$pid" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the second program did not end on SIGTERM"
  sleep 0.2
done
[[ -f $tmp/atem-stats/current.edl ]] || fail "no current.edl after the mix"

echo "--- sample EDL (GET /api/edl) ---"
cat "$tmp/sample.edl"
echo "--- cuts_$stamp.jsonl ---"
cat "$jsonl"
echo "--- a mix on a switcher (GET /api/edl) ---"
cat "$tmp/mix.edl"
echo "--- the session as a timeline (GET /api/timeline.otio, read back) ---"
cat "$tmp/timeline.otio.txt"
cat "$tmp/mix-cuts.json"
echo "PASS"
