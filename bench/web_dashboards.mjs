// A room of dashboards: COUNT keep-alive connections per server, each asking
// for its PATH every 500 ms as the page does (a tick is skipped while its
// request is pending; an answer later than 2 s counts as an error, as on the
// page), at random phases, for SECONDS after a first second of warm-up (the
// connections opening at once) whose answers are not counted.
// Given several servers, the rooms run at the same time from this one client,
// their dashboards interleaved: a stall of the machine or of the client then
// lands on every server alike, so their figures compare fairly. Prints one
// line per server, in the order given:
//   answers <n> expected <n> errors <n> p50 <ms> p99 <ms> max <ms>
// usage: node bench/web_dashboards.mjs <count> <seconds> <port><path> [<port><path> ...]
//        e.g. node bench/web_dashboards.mjs 1000 20 8080/api/stats 8081/stats.json
import net from 'node:net';

const count = Number(process.argv[2]);
const seconds = Number(process.argv[3]);
const targets = process.argv.slice(4).map((arg) => {
  const match = /^(\d+)(\/.*)$/.exec(arg);
  if (!match || !(count > 0) || !(seconds > 0)) {
    console.error('usage: node bench/web_dashboards.mjs <count> <seconds> <port><path> ...');
    process.exit(2);
  }
  return {
    port: Number(match[1]),
    request: `GET ${match[2]} HTTP/1.1\r\nHost: bench\r\n\r\n`,
    // Preallocated, and answers parsed in place when they come in one piece,
    // so that the client's own garbage collection adds as little as possible
    // to the latencies it measures.
    latencies: new Float64Array(count * (seconds + 2) * 2 + 1000),
    answered: 0,
    errors: 0,
  };
});
if (targets.length === 0) {
  console.error('usage: node bench/web_dashboards.mjs <count> <seconds> <port><path> ...');
  process.exit(2);
}
let running = true;
let counting = false;

function dashboard(target) {
  let socket = null;
  let sentAt = 0;
  let input = Buffer.alloc(0);

  const connect = () => {
    socket = net.connect(target.port, '127.0.0.1');
    socket.setNoDelay(true);
    socket.on('data', (chunk) => {
      input = input.length === 0 ? chunk : Buffer.concat([input, chunk]);
      for (;;) {
        const end = input.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = input.subarray(0, end).toString('latin1');
        const length = Number(/content-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (input.length < end + 4 + length) return;
        input = input.subarray(end + 4 + length);
        const ms = Number(process.hrtime.bigint() - sentAt) / 1e6;
        if (!head.startsWith('HTTP/1.1 200') || ms > 2000) {
          target.errors++;
        } else if (counting && target.answered < target.latencies.length) {
          target.latencies[target.answered++] = ms;
        }
        sentAt = 0;
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      if (sentAt !== 0) target.errors++;  // lost with a request pending
      sentAt = 0;
      input = Buffer.alloc(0);
      socket = null;
    });
  };

  const tick = () => {
    if (!running) return;
    if (sentAt !== 0) {
      // Pending: the page gives up after 2 s and tries on a fresh connection.
      if (Number(process.hrtime.bigint() - sentAt) / 1e6 > 2000) {
        target.errors++;
        sentAt = 0;
        socket?.destroy();
        socket = null;
      }
      return;
    }
    if (socket === null) connect();
    sentAt = process.hrtime.bigint();
    socket.write(target.request);
  };
  setTimeout(() => {
    tick();
    setInterval(tick, 500);
  }, Math.random() * 500);
}

for (let i = 0; i < count; i++) {
  for (const target of targets) dashboard(target);
}
setTimeout(() => { counting = true; }, 1000);
setTimeout(() => {
  running = false;
  for (const { latencies, answered, errors } of targets) {
    const sorted = latencies.subarray(0, answered).sort();
    const at = (q) => (answered ? sorted[Math.min(answered - 1, Math.floor(q * answered))] : NaN);
    const expected = count * seconds * 2;
    console.log(`answers ${answered} expected ${expected} errors ${errors} ` +
                `p50 ${at(0.5).toFixed(1)} p99 ${at(0.99).toFixed(1)} max ${at(1).toFixed(1)}`);
  }
  process.exit(0);
}, 1000 + seconds * 1000);
