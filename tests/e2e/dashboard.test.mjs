// The dashboard in headless Chromium against the real web server: the small
// dashboard_test_server runs it over a tracker whose tally source this test
// changes through the server's standard input.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const buildDir = process.env.CUTLEDGER_BUILD_DIR;
assert.ok(buildDir, 'CUTLEDGER_BUILD_DIR must name the build folder');
const { chromium } = await import(path.join(buildDir, 'web/node_modules/playwright-core/index.mjs'));

const WAIT = { timeout: 20000 };
const TALLY = 'rgb(224, 32, 48)';
const GREEN = 'rgb(74, 222, 128)';
const PALETTE = ['#e02030', '#00d2d3', '#f0c030', '#6c5ce7'];

// The fixture server; every command is acknowledged with "ok".
class FixtureServer {
  constructor(cameras) {
    this.proc = spawn(path.join(buildDir, 'dashboard_test_server'), cameras, {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    this.lines = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  nextLine() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer from the test server')), 15000);
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  async port() {
    for (;;) {
      const match = /^listening (\d+)$/.exec(await this.nextLine());
      if (match) return Number(match[1]);
    }
  }

  async send(command) {
    this.proc.stdin.write(command + '\n');
    assert.equal(await this.nextLine(), 'ok', command);
  }

  stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
  }
}

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// A browser with a fresh profile (Playwright passes it as --user-data-dir).
async function openBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'cutledger-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    viewport: { width: 1920, height: 1080 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  cleanups.push(async () => {
    await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  });
  return browser;
}

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const waitForText = (page, id, expected) =>
  page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, expected], WAIT);

test('dashboard follows the server', { timeout: 180000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1', '2=<b>fett</b>', '3=Kran', '4=Steadicam']);
  cleanups.push(() => server.stop());
  const url = `http://127.0.0.1:${await server.port()}/`;

  const browser = await openBrowser();
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));

  // Hold the first answers back to see the page as it loads.
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/stats', async (route) => {
    await gate;
    await route.continue();
  });
  await page.goto(url);
  assert.equal(await page.title(), 'Shotrally');
  assert.equal(await page.$eval('html', (el) => el.lang), 'de');
  assert.equal(await text(page, 'status'), 'Verbinde...');
  assert.equal(await text(page, 'totalCuts'), '0');
  assert.equal(await text(page, 'avgBetween'), '--:--:--');
  assert.equal(await text(page, 'leader'), '-');
  assert.equal(await text(page, 'mostCuts'), '-');
  assert.equal(await text(page, 'session'), '');
  assert.equal(await text(page, 'motQuote'), 'Jedes Bild zählt!');
  assert.equal(await text(page, 'motSub'), 'Wer liefert, wird geschnitten.');
  assert.equal(await page.$eval('#statusDot', (el) => getComputedStyle(el).backgroundColor), TALLY);
  // The compiled style sheet and the fonts come from the server.
  assert.equal(await page.$eval('body', (el) => getComputedStyle(el).backgroundColor), 'rgb(12, 13, 18)');
  assert.match(await page.$eval('body', (el) => getComputedStyle(el).fontFamily), /^Inter/);
  release();
  await page.unroute('**/api/stats');

  // The source has no program input yet: the tracker is not connected.
  await waitForText(page, 'status', 'Getrennt');
  assert.equal(await page.$eval('#status', (el) => getComputedStyle(el).color), TALLY);
  assert.equal(await page.$eval('#totalCuts', (el) => el.classList.contains('score-pop')), false);
  await page.evaluate(() => document.fonts.ready);
  const fonts = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded')
      .map((f) => f.weight));
  assert.ok(fonts.length > 0, 'an Inter face was loaded');

  // Cuts: 1 (first poll, no cut), 2, 1, 2, 3, then 4 joins 3 on air.
  for (const command of ['cut 1', 'cut 2', 'cut 1', 'cut 2', 'cut 3', 'cut 3 3 4']) {
    await server.send(command);
  }
  await waitForText(page, 'status', 'Verbunden');
  assert.equal(await page.$eval('#status', (el) => getComputedStyle(el).color), GREEN);
  assert.equal(await page.$eval('#statusDot', (el) => getComputedStyle(el).backgroundColor), GREEN);
  await waitForText(page, 'totalCuts', '5');
  assert.equal(await page.$eval('#totalCuts', (el) => el.classList.contains('score-pop')), true);
  assert.equal(await text(page, 'mostCuts'), '<b>fett</b>');
  assert.notEqual(await text(page, 'leader'), '-');
  assert.match(await text(page, 'session'), /^\d\d:\d\d:\d\d$/);

  const rows = await page.$$eval('#cameras > div', (list) => list.map((row) => {
    const spans = row.firstElementChild.querySelectorAll('span');
    return {
      place: row.firstElementChild.firstElementChild.textContent,
      id: spans[1].textContent,
      name: spans[2].textContent,
      live: [...spans].some((s) => s.textContent === 'LIVE'),
      glow: row.classList.contains('live-glow'),
      count: row.firstElementChild.lastElementChild.textContent,
      share: row.children[1].lastElementChild.textContent,
      shareColor: getComputedStyle(row.children[1].lastElementChild).color,
    };
  }));
  assert.deepEqual(rows.map((r) => [r.place, r.id, r.name, r.count, r.live, r.glow]), [
    ['\u{1F947}', '#2', '<b>fett</b>', '2', false, false],
    ['\u{1F948}', '#1', 'Kamera 1', '1', false, false],
    ['\u{1F949}', '#3', 'Kran', '1', true, true],
    ['4', '#4', 'Steadicam', '1', true, true],
  ]);
  for (const r of rows) assert.match(r.share, /^\d+\.\d%$/);
  assert.equal(rows[2].shareColor, 'rgb(240, 192, 48)');  // Kran is third in the answer
  // The name with markup is text: no element was made from it.
  assert.equal(await page.$$eval('#cameras b, #mostCuts b, #leader b', (l) => l.length), 0);

  // The chart shows the on-air shares of the answer the page got last. The
  // answers pass through here on their way to the page; once one is recorded,
  // the next request is held back, so that answer stays the page's last one.
  const answers = [];
  let holding = false;
  let releaseHeld;
  const heldRelease = new Promise((resolve) => { releaseHeld = resolve; });
  let noteHeld;
  const held = new Promise((resolve) => { noteHeld = resolve; });
  await page.route('**/api/stats', async (route) => {
    if (holding) {
      noteHeld();
      await heldRelease;
      await route.continue().catch(() => {});
      return;
    }
    const response = await route.fetch();
    const body = await response.text();
    answers.push(JSON.parse(body));
    await route.fulfill({ response, body });
  });
  for (const deadline = Date.now() + WAIT.timeout; answers.length === 0;) {
    assert.ok(Date.now() < deadline, 'no answer reached the page');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  holding = true;
  await held;
  const lastAnswer = answers[answers.length - 1];

  const chart = await page.evaluate(() => {
    const c = Chart.getChart('pieChart');
    return {
      type: c.config.type,
      labels: c.data.labels,
      values: c.data.datasets[0].data,
      colors: c.getDatasetMeta(0).data.map((arc) => arc.options.backgroundColor),
      cutout: c.options.cutout,
    };
  });
  assert.equal(chart.type, 'doughnut');
  assert.deepEqual(chart.labels, ['Kamera 1', '<b>fett</b>', 'Kran', 'Steadicam']);
  assert.deepEqual(chart.values, lastAnswer.cameras.map((camera) => camera.percentage));
  assert.ok(chart.values.some((v) => v > 0), 'cameras 3 and 4 are on air and have a share');
  await page.unroute('**/api/stats');
  releaseHeld();
  assert.deepEqual(chart.colors, PALETTE);
  assert.equal(chart.cutout, '58%');

  // Let the chart's and rows' animations settle before the picture.
  await page.waitForTimeout(1000);
  const artifacts = path.join(buildDir, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'dashboard.png') });

  await server.send('disconnect');
  await waitForText(page, 'status', 'Getrennt');

  // The server goes away: the page says so and keeps its last picture.
  server.stop();
  await waitForText(page, 'status', 'Verbindung verloren');
  assert.equal(await page.$eval('#statusDot', (el) => getComputedStyle(el).backgroundColor), TALLY);
  assert.equal(await page.$$eval('#cameras > div', (l) => l.length), 4);
  assert.equal(await text(page, 'totalCuts'), '5');
  assert.deepEqual(pageErrors, []);
});
