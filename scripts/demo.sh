#!/usr/bin/env bash
# A live demo without hardware: builds cutledger and the switcher emulator,
# starts the emulator in the background playing a short show, and opens
# cutledger on a demo configuration in a temporary folder. Quitting cutledger
# stops the emulator.
#   DEMO_WEB_PORT (default 8080) and DEMO_ATEM_PORT (default 9910) pick the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
web_port=${DEMO_WEB_PORT:-8080}
atem_port=${DEMO_ATEM_PORT:-9910}

scripts/install-deps.sh >&2
echo "building cutledger and tally-sim (build-demo/) ..." >&2
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUTLEDGER_TESTS=OFF >/dev/null
cmake --build build-demo --target cutledger tally-sim >&2

demo=$(mktemp -d -t cutledger-demo.XXXXXX)
cat >"$demo/config.json" <<JSON
{
  "source": "atem",
  "atem_ip": "127.0.0.1:$atem_port",
  "me_block": 1,
  "cameras": [
    {"id": 1, "name": "Wide"},
    {"id": 2, "name": "Close"},
    {"id": 3, "name": "Crane"},
    {"id": 4, "name": "Handheld"}
  ],
  "output_dir": "$demo/stats",
  "web_port": $web_port
}
JSON

log=$demo/tally-sim.log
build-demo/tools/tally-sim atem --bind 127.0.0.1 --port "$atem_port" \
  --script "$root/tools/tally-sim/shows/demo.txt" >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT

sleep 0.3
if ! kill -0 "$sim" 2>/dev/null; then
  echo "tally-sim did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo "demo folder: $demo (statistics in stats/, the emulator's events in tally-sim.log)" >&2
echo "dashboard: http://localhost:$web_port" >&2
sleep 1

cd "$demo"
status=0
"$root/build-demo/cutledger" -config "$demo/config.json" -no-update || status=$?
echo "demo folder kept: $demo" >&2
exit "$status"
