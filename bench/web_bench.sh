#!/usr/bin/env bash
# Load figures of the web server, side by side in one run on loopback, against
# nginx (one worker) serving a file with the same bytes as our /api/stats answer:
#   1. /api/stats at 100 connections (wrk): requests/s and p99 latency;
#   2. 1,000 keep-alive dashboards polling every 500 ms (bench/web_dashboards.mjs):
#      answers, errors and latency percentiles. By default both rooms run at
#      once from one client, so that a stall of the machine, which decides a
#      p99 of 40,000 answers on its own, lands on both servers alike;
#   and the server's resident memory and CPU while the dashboards poll;
#   3. 1,000 pages on /api/events (bench/web_streams.mjs, its own server):
#      the time until all of them have a cut, memory and CPU.
# Our /api/stats body is built once per change (and once a second for the
# clock) and shared by the requests in between, as nginx shares its file.
#
# usage: bench/web_bench.sh [build folder]   (default: build-bench, a Release
#        build made on demand; only the small test server target is built)
# env:   DURATION (wrk seconds, default 10), THREADS (wrk threads, default 1
#        with PIN, else 2), DASHBOARD_SECONDS (default 20), ROUNDS (default 2),
#        STREAM_CUTS (default 200), NO_BUILD=1 to use the test server already
#        built there, APART=1 to run the dashboards' rooms one after the other
#        (alternating which goes first) instead of at once, PIN=0 to let the
#        clients and the servers share the cores. By default, on a machine with
#        two cores or more, the clients (wrk, the dashboards) run on the first
#        and both servers on the second, so that the clients' own scheduling
#        never lands on either server's latencies: with wrk's threads and a
#        busy server sharing two cores, a p99 measures the kernel's time slices
#        (a faster server only makes wrk busier and its own waits longer).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
duration=${DURATION:-10}
dashboard_seconds=${DASHBOARD_SECONDS:-20}
rounds=${ROUNDS:-2}

for tool in wrk nginx node; do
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

# The clients on the first core, both servers on the second (see PIN above),
# every thread of them.
client_cpu=()
if [ "${PIN:-1}" != 0 ] && [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  client_cpu=(taskset -c 0)
  nginx_master=$(cat "$tmp/nginx/nginx.pid")
  for p in "$server_pid" "$nginx_master" $(pgrep -P "$nginx_master"); do
    taskset -a -p -c 1 "$p" >/dev/null
  done
fi
threads=${THREADS:-$([ -n "${client_cpu[*]}" ] && echo 1 || echo 2)}

# One wrk run against $1; its figures "<requests/s> <p99>" go to $tmp/$2.fig.
# Figures from a run with error answers or socket errors mean nothing: the
# benchmark fails instead of printing them.
measure() {  # url name
  "${client_cpu[@]}" wrk -t"$threads" -c100 -d"${duration}s" --latency "$1" >"$tmp/$2.wrk"
  if grep -q 'Non-2xx\|Socket errors' "$tmp/$2.wrk"; then
    grep 'Non-2xx\|Socket errors' "$tmp/$2.wrk" >&2
    echo "wrk saw errors against $1" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {rps = $2} $1 == "99%" {p99 = $2} END {print rps, p99}' "$tmp/$2.wrk" >"$tmp/$2.fig"
}

at_or_below() {  # a b: true when the figure a is at most b; wrk's latencies carry units
  awk -v a="$1" -v b="$2" 'function ms(v) {
      return v ~ /us$/ ? v / 1000 : v ~ /ms$/ ? v + 0 : v ~ /s$/ ? v * 1000 : v + 0
    } BEGIN {exit !(ms(a) <= ms(b))}'
}

rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime (no spaces in its name)
cpu_share() {  # ticks over a round of the dashboards, as a share of one core
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v s="$((dashboard_seconds + 1))" \
    'BEGIN {printf "%.1f %%", t / hz / s * 100}'
}
nginx_worker=$(pgrep -P "$(cat "$tmp/nginx/nginx.pid")")

echo "answer size: $body_size bytes; wrk ${threads} thread(s), 100 connections, ${duration}s each${client_cpu:+, wrk on CPU 0, servers on CPU 1}"
# Rounds alternate which server goes first, since the machine's other load
# drifts; each round prints both and the ratio of requests/s.
wrk_rows=()
wrk_p99_held=0
wrk_rps_held=0
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    measure "$stats_url" ours
    measure "http://127.0.0.1:$nginx_port/stats.json" nginx
  else
    measure "http://127.0.0.1:$nginx_port/stats.json" nginx
    measure "$stats_url" ours
  fi
  read -r ours_rps ours_p99 <"$tmp/ours.fig"
  read -r nginx_rps nginx_p99 <"$tmp/nginx.fig"
  ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2fx", a / b}')
  if at_or_below "$ours_p99" "$nginx_p99"; then wrk_p99_held=$((wrk_p99_held + 1)); fi
  if at_or_below "$nginx_rps" "$ours_rps"; then wrk_rps_held=$((wrk_rps_held + 1)); fi
  wrk_rows+=("$(printf '%-6s %12s %10s %12s %10s %8s' "$round" "$ours_rps" "$ours_p99" "$nginx_rps" "$nginx_p99" "$ratio")")
done

dashboards() {  # <port><path> ...: one line of figures for each
  "${client_cpu[@]}" node bench/web_dashboards.mjs 1000 "$dashboard_seconds" "$@"
}
room_rows=()
room_p99_held=0
for round in $(seq "$rounds"); do
  ticks0=$(ticks "$server_pid")
  nginx_ticks0=$(ticks "$nginx_worker")
  if [ -n "${APART:-}" ]; then
    # One room after the other, in alternating order.
    if ((round % 2)); then dashboards "$nginx_port/stats.json" >"$tmp/nginx.room"; fi
    dashboards "$port/api/stats" >"$tmp/ours.room" &
  else
    dashboards "$port/api/stats" "$nginx_port/stats.json" >"$tmp/rooms" &
  fi
  room_pid=$!
  sleep $((dashboard_seconds / 2))
  rss_room=$(rss "$server_pid")
  wait "$room_pid"
  cpu_room=$(cpu_share $(($(ticks "$server_pid") - ticks0)))
  nginx_cpu_room=$(cpu_share $(($(ticks "$nginx_worker") - nginx_ticks0)))
  if [ -n "${APART:-}" ]; then
    if ! ((round % 2)); then dashboards "$nginx_port/stats.json" >"$tmp/nginx.room"; fi
  else
    sed -n 1p "$tmp/rooms" >"$tmp/ours.room"
    sed -n 2p "$tmp/rooms" >"$tmp/nginx.room"
  fi
  room_rows+=("round $round  cutledger: $(cat "$tmp/ours.room")" "         nginx:     $(cat "$tmp/nginx.room")")
  if at_or_below "$(awk '{print $10}' "$tmp/ours.room")" "$(awk '{print $10}' "$tmp/nginx.room")"; then
    room_p99_held=$((room_p99_held + 1))
  fi
done

printf '\n%-6s %12s %10s %12s %10s %8s\n' "round" "ours req/s" "ours p99" "nginx req/s" "nginx p99" "ratio"
printf '%s\n' "${wrk_rows[@]}"
echo "our p99 at or below nginx's in $wrk_p99_held of $rounds rounds; requests/s at or above nginx's in $wrk_rps_held"
echo
if [ -n "${APART:-}" ]; then together="one room after the other"; else together="both rooms at once, from one client"; fi
echo "1,000 dashboards per server polling every 500 ms for ${dashboard_seconds}s, $together (latency in ms)${client_cpu:+, client on CPU 0, servers on CPU 1}:"
printf '%s\n' "${room_rows[@]}"
echo "our p99 at or below nginx's in $room_p99_held of $rounds rounds"
echo
echo "server memory (VmRSS) while 1,000 dashboards poll: $rss_room; CPU (last round): $cpu_room of one core${APART:+}${APART:-" (nginx's worker, beside it: $nginx_cpu_room)"}"
echo
echo "1,000 pages on /api/events, a cut every 200-290 ms:"
node bench/web_streams.mjs "$build" 1000 "${STREAM_CUTS:-200}"
