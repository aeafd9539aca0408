// The show page in headless Chromium against the real web server (the
// dashboard_test_server, whose tally source this test changes): the session
// as a timeline, the cutting rhythm and the shot lengths, loaded once and then
// followed with only the new events.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { FixtureServer, collectPageErrors, openBrowser } from './fixture_server.mjs';

const buildDir = process.env.CUTLEDGER_BUILD_DIR;
assert.ok(buildDir, 'CUTLEDGER_BUILD_DIR must name the build folder');
const artifacts = path.join(buildDir, 'test-artifacts');

const WAIT = { timeout: 20000 };

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

const bars = (page, id) => page.$$eval(`#timeline g[data-camera="${id}"] rect.bar`, (l) => l.length);
const waitForBars = (page, id, count) =>
  page.waitForFunction(([i, n]) =>
    document.querySelectorAll(`#timeline g[data-camera="${i}"] rect.bar`).length === n, [id, count], WAIT);
const barBox = (page, id) =>
  page.$eval(`#timeline g[data-camera="${id}"] rect.bar`, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });

// The completed stretches on air of camera `id` in milliseconds, read from
// the cut log as the edit suite would: from the event that puts it on air to
// the next one without it.
function shotsOf(log, id) {
  const shots = [];
  let since = null;
  for (const e of log.events) {
    const on = e.live.includes(id);
    if (on && since === null) since = Date.parse(e.time);
    if (!on && since !== null) {
      shots.push(Date.parse(e.time) - since);
      since = null;
    }
  }
  return shots;
}

test('the show page draws the session and follows it', { timeout: 300000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1', '2=<b>Kamera 2</b>', '3=Kran']);
  cleanups.push(() => server.stop());
  const base = `http://127.0.0.1:${await server.port()}`;

  const browser = await openBrowser(cleanups);
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const pageErrors = collectPageErrors(page);
  const logRequests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/api/cuts') logRequests.push(url.search);
  });

  await server.send('cut 1');
  await page.goto(`${base}/show`);
  assert.equal(await page.title(), 'Sendungsverlauf');
  assert.equal(await page.$eval('html', (el) => el.lang), 'de');
  assert.match(await page.$eval('body', (el) => getComputedStyle(el).fontFamily), /^Inter/);
  await waitForBars(page, 1, 1);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Verbunden', null, WAIT);
  // Every camera has its row, named as configured (never as markup).
  assert.deepEqual(await page.$$eval('#timeline g[data-camera]', (l) => l.map((g) => g.dataset.camera)),
                   ['1', '2', '3']);
  assert.deepEqual(await page.$$eval('#shots tr td:first-child', (l) => l.map((td) => td.textContent)),
                   ['Kamera 1', '<b>Kamera 2</b>', 'Kran']);

  // A cut shows as the next camera's bar.
  await page.waitForTimeout(300);
  let sent = Date.now();
  await server.send('cut 2');
  await waitForBars(page, 2, 1);
  console.log(`cut shown after ${Date.now() - sent} ms`);

  // A mix: both cameras on air at once, their bars overlapping; then the
  // mix ends on camera 3 and the show cuts back to camera 1.
  await page.waitForTimeout(1500);
  await server.send('cut 2 2 3');
  await waitForBars(page, 3, 1);
  await page.waitForTimeout(700);
  await server.send('cut 3');
  await page.waitForTimeout(1200);
  sent = Date.now();
  await server.send('cut 1');
  await waitForBars(page, 1, 2);
  console.log(`cut back shown after ${Date.now() - sent} ms`);
  const two = await barBox(page, 2);
  const three = await barBox(page, 3);
  assert.ok(three.x < two.x + two.width - 1, `camera 3 begins ${three.x} before camera 2 ends ${two.x + two.width}`);

  // The shot figures are those of the cut log.
  const log = await (await fetch(`${base}/api/cuts`)).json();
  const shots = shotsOf(log, 2);
  assert.equal(shots.length, 1);
  await page.waitForFunction((ms) =>
    document.querySelector('#shots tr[data-camera="2"] td[data-figure="longest"]')?.dataset.ms === String(ms),
    shots[0], WAIT);
  const longest = await page.$eval('#shots tr[data-camera="2"] td[data-figure="longest"]', (el) => el.textContent);
  assert.equal(longest, (Math.round(shots[0] / 100) / 10).toFixed(1).replace('.', ',') + ' s');
  assert.equal(await page.$eval('#shots tr[data-camera="1"] td:nth-child(2)', (el) => el.textContent), '1');
  // Three cuts: to 2, to 3 (the mix's end), back to 1.
  const perMinute = await page.$$eval('#rhythm rect title', (l) => l.map((el) => el.textContent));
  assert.equal(perMinute.reduce((sum, t) => sum + Number(/: (\d+) Schnitte?$/.exec(t)[1]), 0), 3, perMinute.join());

  // Hovering a bar names its camera, its start and its length.
  const bar = await barBox(page, 3);
  await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
  await page.waitForFunction(() => !document.getElementById('tip').classList.contains('hidden'), null, WAIT);
  assert.match(await page.$eval('#tip', (el) => el.textContent), /^Kranab \d\d:\d\d:\d\d · \d+,\d s$/);

  mkdirSync(artifacts, { recursive: true });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, 'show.png'), fullPage: true });

  // Zoomed to the last five minutes, the few seconds of this session take
  // a small part of the width.
  const whole = (await barBox(page, 2)).width;
  await page.click('#zoom5');
  await page.waitForFunction((w) => {
    const el = document.querySelector('#timeline g[data-camera="2"] rect.bar');
    return el && el.getBoundingClientRect().width < w / 2;
  }, whole, WAIT);
  await page.click('#zoomAll');

  // The log was loaded once and then followed with what was new.
  assert.equal(logRequests[0], '?since=0');
  assert.ok(logRequests.slice(1).every((q) => /^\?since=[1-9]\d*$/.test(q)), logRequests.join(' '));
  assert.equal(logRequests.filter((q) => q === '?since=0').length, 1);

  // A reset begins a new session with the camera on air (1) until the next
  // cut: the page loads it anew, without the old bars.
  await server.send('reset');
  await server.send('cut 3');
  await waitForBars(page, 1, 1);
  await waitForBars(page, 3, 1);
  assert.equal(await bars(page, 2), 0);

  // On a phone: nothing wider than the screen, and a tap names the stretch.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.documentElement.scrollWidth <= 390, null, WAIT);
  const small = await barBox(page, 3);
  await page.mouse.click(small.x + small.width / 2, small.y + small.height / 2);
  await page.waitForFunction(() => document.getElementById('tip').textContent.startsWith('Kran'), null, WAIT);
  await page.screenshot({ path: path.join(artifacts, 'show-phone.png'), fullPage: true });

  assert.deepEqual(pageErrors, []);

  // The server goes away: the page says so, as the dashboard does.
  server.stop();
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Verbindung verloren',
                             null, WAIT);
});

test('the dashboard, the show page and the on-air page link to each other', { timeout: 120000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1']);
  cleanups.push(() => server.stop());
  const base = `http://127.0.0.1:${await server.port()}`;
  const browser = await openBrowser(cleanups);
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  for (const [link, target] of [['#showLink', '/show'], ['#onairLink', '/onair'], ['#showLink', '/show'],
                                ['#dashboardLink', '/']]) {
    await page.click(link);
    await page.waitForURL(`${base}${target}`, WAIT);
  }
});
