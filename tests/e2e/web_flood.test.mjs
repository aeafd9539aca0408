// One hostile client against the real web server over loopback: thousands of
// connections that say nothing, then thousands that trickle headers and
// bodies. Throughout, a fresh dashboard request every 200 ms must be answered
// within 2 s, and the server's memory must stay bounded (its peak resident
// size, read from /proc, is printed). Counts and times are fixed: about 45 s.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { Worker } from 'node:worker_threads';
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

// Fresh requests every 200 ms on their own thread (web_probe_worker.mjs)
// until stopped; stop() gives their times and failures.
function prober(port) {
  const worker = new Worker(new URL('./web_probe_worker.mjs', import.meta.url), {
    workerData: { port, answerTime: ANSWER_TIME, expect: '"total_cuts":2' },
  });
  const result = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return {
    stop() {
      worker.postMessage('stop');
      return result;
    },
  };
}

// Opens `count` connections, 256 every 20 ms: one burst of thousands would
// overflow the kernel's queue of connections waiting to be accepted, and the
// probes' connection attempts would wait for the kernel's retry (1 s) instead
// of for the server.
async function openSockets(port, count, onConnect) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    if (onConnect) socket.on('connect', () => onConnect(socket, i));
    sockets.push(socket);
    if (i % 256 === 255) await sleep(20);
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
  (await openSockets(port, IDLE_FLOOD)).forEach(track);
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
  //    (2 KiB every 400 ms, up to 60 KiB), then 64 KiB bodies (8 KiB every 400 ms).
  for (const kind of ['header', 'body']) {
    const trickling = new Set();
    const line = 'X-Filler: ' + 'h'.repeat(2036) + '\r\n';
    const chunk = 'b'.repeat(8192);
    const sockets = await openSockets(port, TRICKLERS, (socket) => {
      socket.write(kind === 'header' ? 'GET / HTTP/1.1\r\nHost: x\r\n'
                                     : 'POST /api/stats HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n');
      trickling.add(socket);
      let sent = 0;
      const step = setInterval(() => {
        if (socket.destroyed || sent === (kind === 'header' ? 30 : 8)) return clearInterval(step);
        socket.write(kind === 'header' ? line : chunk);
        sent++;
      }, 400);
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
  result = await prober(port).stop();
  assert.deepEqual(result.failures, [], 'a fresh request after the floods');
});
