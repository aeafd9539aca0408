#!/usr/bin/env bash
# Load figures of the web server, side by side in one run on loopback:
#   1. /api/stats at 100 connections (wrk): requests/s and p99 latency, against
#      nginx (one worker) serving a static file of the same size;
#   2. the same load while 1,000 idle keep-alive connections are held open,
#      and whether every one of them is still open afterwards.
#
# usage: bench/web_bench.sh [build folder]   (default: build-bench, a Release
#        build made on demand; only the small test server target is built)
# env:   DURATION (wrk seconds, default 10), THREADS (wrk threads, default 2),
#        NO_BUILD=1 to use the test server already built there
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
duration=${DURATION:-10}
threads=${THREADS:-2}

for tool in wrk nginx node ss; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh --test)" >&2; exit 1; }
done
if [ -z "${NO_BUILD:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target dashboard_test_server >/dev/null
fi

tmp=$(mktemp -d /tmp/cutledger-web-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# Our server: eight cameras and a few cuts, so the answer has real figures.
mkfifo "$tmp/commands"
"$build/dashboard_test_server" 1='Kamera 1' 2='Kamera 2' 3='Kran' 4='Steadicam' \
  5='Handkamera' 6='Totale' 7='Publikum' 8='Bühne <links>' \
  <"$tmp/commands" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
pids+=("$server_pid")
exec 3>"$tmp/commands"
for _ in $(seq 100); do grep -q '^listening' "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening //p' "$tmp/server.out")
[ -n "$port" ] || { echo "test server did not start" >&2; cat "$tmp/server.err" >&2; exit 1; }
for cam in 1 2 3 4 5 6 7 8 3 1 2; do echo "cut $cam" >&3; done
echo "cut 2 2 8" >&3
sleep 0.5
stats_url="http://127.0.0.1:$port/api/stats"

# nginx: one worker, its own configuration, a file as large as the answer.
mkdir -p "$tmp/www" "$tmp/nginx"
curl -s "$stats_url" >"$tmp/www/stats.json"
body_size=$(stat -c %s "$tmp/www/stats.json")
nginx_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
pids+=("$!")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/stats.json" >/dev/null && break; sleep 0.1; done

# One wrk run against $1; its figures "<requests/s> <p99>" go to $tmp/$2.fig.
# Figures from a run with error answers or socket errors mean nothing: the
# benchmark fails instead of printing them.
measure() {  # url name
  wrk -t"$threads" -c100 -d"${duration}s" --latency "$1" >"$tmp/$2.wrk"
  if grep -q 'Non-2xx\|Socket errors' "$tmp/$2.wrk"; then
    grep 'Non-2xx\|Socket errors' "$tmp/$2.wrk" >&2
    echo "wrk saw errors against $1" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {rps = $2} $1 == "99%" {p99 = $2} END {print rps, p99}' "$tmp/$2.wrk" >"$tmp/$2.fig"
}

rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$1/status"; }
open_to() { ss -Htn state established "( sport = :$1 )" | wc -l; }

echo "answer size: $body_size bytes; wrk ${threads} threads, 100 connections, ${duration}s each"
measure "$stats_url" ours
read -r ours_rps ours_p99 <"$tmp/ours.fig"
measure "http://127.0.0.1:$nginx_port/stats.json" nginx
read -r nginx_rps nginx_p99 <"$tmp/nginx.fig"

# 1,000 idle keep-alive connections: each sends one request, reads the
# answer and then stays open without a word.
cat >"$tmp/idle.js" <<'EOF'
const net = require('net');
const [port, count] = [Number(process.argv[2]), Number(process.argv[3])];
let answered = 0, closed = 0;
const sockets = [];
for (let i = 0; i < count; i++) {
  const s = net.connect(port, '127.0.0.1', () => s.write('GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n'));
  let seen = false;
  s.on('data', () => { if (!seen) { seen = true; if (++answered === count) console.log('ready'); } });
  s.on('close', () => { closed++; });
  s.on('error', () => {});
  sockets.push(s);
}
process.stdin.on('data', () => { console.log(`closed ${closed}`); process.exit(0); });
EOF
mkfifo "$tmp/idle.in"
node "$tmp/idle.js" "$port" 1000 <"$tmp/idle.in" >"$tmp/idle.out" &
pids+=("$!")
exec 4>"$tmp/idle.in"
for _ in $(seq 300); do grep -q ready "$tmp/idle.out" && break; sleep 0.1; done
grep -q ready "$tmp/idle.out" || { echo "idle connections were not all answered" >&2; exit 1; }
idle_open=$(open_to "$port")
rss_idle=$(rss "$server_pid")
measure "$stats_url" idle
read -r idle_rps idle_p99 <"$tmp/idle.fig"
echo >&4
for _ in $(seq 100); do grep -q closed "$tmp/idle.out" && break; sleep 0.1; done
idle_closed=$(sed -n 's/^closed //p' "$tmp/idle.out")

printf '\n%-44s %14s %12s\n' "" "requests/s" "p99"
printf '%-44s %14s %12s\n' "cutledger /api/stats" "$ours_rps" "$ours_p99"
printf '%-44s %14s %12s\n' "nginx static file, same size" "$nginx_rps" "$nginx_p99"
printf '%-44s %14s %12s\n' "cutledger /api/stats, 1,000 idle held" "$idle_rps" "$idle_p99"
echo
echo "idle connections open before the load: $idle_open of 1000; closed by the server during it: $idle_closed"
echo "server memory (VmRSS) with 1,000 idle connections: $rss_idle"
