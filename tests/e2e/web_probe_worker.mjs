// Fresh dashboard requests on a thread of their own, so that their times are
// the server's and not those of the flooding test's busy event loop. Asks for
// /api/stats on a new connection every 200 ms until told to stop, then posts
// the answer times and the failures (no 200 answer within 2 s).
import net from 'node:net';
import { parentPort, workerData } from 'node:worker_threads';

const { port, answerTime, expect } = workerData;
const times = [];
const failures = [];
const pending = [];
let running = true;

function probe() {
  return new Promise((resolve) => {
    const start = Date.now();
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    let error = '';
    const timer = setTimeout(() => {
      failures.push(`no answer within ${answerTime} ms`);
      socket.destroy();
    }, answerTime);
    socket.on('connect', () => socket.write('GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', (err) => { error = err.code; });
    socket.on('close', () => {
      const ms = Date.now() - start;
      if (ms < answerTime) {
        clearTimeout(timer);
        if (/^HTTP\/1\.1 200 /.test(answer) && answer.includes(expect)) times.push(ms);
        else failures.push(`bad answer after ${ms} ms: ${error} ${JSON.stringify(answer.slice(0, 80))}`);
      }
      resolve();
    });
  });
}

parentPort.on('message', async () => {
  running = false;
  await Promise.all(pending);
  parentPort.postMessage({ times, failures });
  parentPort.close();
});

const tick = setInterval(() => {
  if (running) pending.push(probe());
  else clearInterval(tick);
}, 200);
pending.push(probe());
