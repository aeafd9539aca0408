// One hostile client against the real web server over loopback: thousands of
// connections that say nothing, then thousands that trickle headers and
// bodies. Throughout, a fresh dashboard request every 200 ms must be answered
// within 2 s, and the server's memory must stay bounded (its peak resident
// size, read from /proc, is printed). Counts and times are fixed: about 45 s.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { FixtureServer } from './fixture_server.mjs';

const LIMIT = 4096;             // the server's connection limit
const IDLE_FLOOD = LIMIT + 104; // more silent connections than places
const TRICKLERS = LIMIT;
const ANSWER_TIME = 2000;
const MEMORY_BOUND_KB = 200 * 1024; // twice the target; unbounded buffers reach several hundred MB

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function procStatus(pid, key) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
  return Number(/(\d+)/.exec(line)[1]);
}

// A fresh connection asks for the statistics; resolves with the time to the
// whole answer, or rejects when none comes within the answer time.
function probe(port) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer within ${ANSWER_TIME} ms`));
    }, ANSWER_TIME);
    socket.on('connect', () => socket.write('GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    socket.on('data', (chunk) => { answer += chunk; });
    let error = '';
    socket.on('error', (err) => { error = err.code; });
    socket.on('close', () => {
      clearTimeout(timer);
      if (/^HTTP\/1\.1 200 /.test(answer) && answer.includes('"total_cuts":2')) resolve(Date.now() - start);
      else reject(new Error(`bad answer after ${Date.now() - start} ms: ${error} ${JSON.stringify(answer.slice(0, 80))}`));
    });
  });
}

// Probes every 200 ms until stopped; collects times and failures.
function prober(port) {
  const times = [];
  const failures = [];
  let running = true;
  const done = (async () => {
    const pending = [];
    while (running) {
      pending.push(probe(port).then((ms) => times.push(ms), (err) => failures.push(err.message)));
      await sleep(200);
    }
    await Promise.all(pending);
  })();
  return {
    async stop() {
      running = false;
      await done;
      return { times, failures };
    },
  };
}

function openSockets(port, count, onConnect) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    if (onConnect) socket.on('connect', () => onConnect(socket, i));
    sockets.push(socket);
  }
  return sockets;
}

const waitUntil = async (what, done, ms) => {
  const deadline = Date.now() + ms;
  while (!done()) {
    assert.ok(Date.now() < deadline, `${what} within ${ms} ms`);
    await sleep(100);
  }
};

const cleanups = [];
after(() => {
  for (const cleanup of cleanups.reverse()) cleanup();
});

test('one client flooding the server locks nobody out and cannot blow it up', { timeout: 180000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1', '2=Kamera 2', '3=Kran']);
  cleanups.push(() => server.stop());
  const port = await server.port();
  for (const command of ['cut 1', 'cut 2', 'cut 3']) await server.send(command);
  const pid = server.proc.pid;
  const report = [];

  // 1. Silent connections beyond the limit, each one closed reopened (55 a
  //    second, as a lock-out needs): newcomers take the longest-idle places,
  //    and every silent connection is closed after 10 s without a request line.
  let open = 0;
  let closed = 0;
  let reopening = true;
  const toReopen = [];
  const track = (socket) => {
    open++;
    socket.on('close', () => {
      open--;
      closed++;
      if (reopening) toReopen.push(1);
    });
    return socket;
  };
  openSockets(port, IDLE_FLOOD).forEach(track);
  // Probes start once the flood is on its way (in this one process they could
  // not send before it is, and a silent connection older than the flood is
  // rightly the first to go).
  let watch = prober(port);
  const reopen = setInterval(() => {
    if (toReopen.length > 0) {
      toReopen.pop();
      track(net.connect(port, '127.0.0.1').on('error', () => {}));
    }
  }, 18);
  cleanups.push(() => clearInterval(reopen));
  await waitUntil('evictions at the limit', () => closed >= IDLE_FLOOD - LIMIT, 20000);
  await sleep(6000);
  reopening = false;
  clearInterval(reopen);
  await waitUntil('every silent connection closed by the server', () => open === 0, 15000);
  let result = await watch.stop();
  assert.deepEqual(result.failures, [], 'fresh requests during the silent flood');
  report.push(`silent flood: ${result.times.length} fresh requests, slowest ${Math.max(...result.times)} ms`);

  // 2. Connections that trickle, all at once: first headers that never end
  //    (1 KiB every 200 ms, up to 60 KiB), then 64 KiB bodies (4 KiB every 200 ms).
  for (const kind of ['header', 'body']) {
    const trickling = new Set();
    const line = 'X-Filler: ' + 'h'.repeat(1012) + '\r\n';
    const chunk = 'b'.repeat(4096);
    const sockets = openSockets(port, TRICKLERS, (socket) => {
      socket.write(kind === 'header' ? 'GET / HTTP/1.1\r\nHost: x\r\n'
                                     : 'POST /api/stats HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n');
      trickling.add(socket);
      let sent = 0;
      const step = setInterval(() => {
        if (socket.destroyed || sent === (kind === 'header' ? 60 : 16)) return clearInterval(step);
        socket.write(kind === 'header' ? line : chunk);
        sent++;
      }, 200);
      socket.on('close', () => { clearInterval(step); trickling.delete(socket); });
    });
    watch = prober(port);
    let peakOpen = 0;
    for (let t = 0; t < 30; t++) {  // 6 s
      peakOpen = Math.max(peakOpen, trickling.size);
      await sleep(200);
    }
    result = await watch.stop();
    for (const socket of sockets) socket.destroy();
    assert.deepEqual(result.failures, [], `fresh requests during the ${kind} trickle`);
    report.push(`${kind} trickle: ${result.times.length} fresh requests, slowest ${Math.max(...result.times)} ms; ` +
                `up to ${peakOpen} connections trickling at once`);
  }
  const peakKB = procStatus(pid, 'VmHWM');
  report.push(`server peak resident memory (VmHWM): ${(peakKB / 1024).toFixed(1)} MB`);
  console.log(report.join('\n'));
  assert.ok(peakKB < MEMORY_BOUND_KB, `peak resident ${peakKB} kB`);

  // Still serving normally afterwards.
  assert.ok((await probe(port)) < ANSWER_TIME);
});
