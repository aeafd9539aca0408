// The on-air page in headless Chromium against the real web server (the
// dashboard_test_server, whose tally source this test changes): the cameras
// on air in big letters with the shot time, and never a stale name.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { FixtureServer, collectPageErrors, openBrowser } from './fixture_server.mjs';

const buildDir = process.env.CUTLEDGER_BUILD_DIR;
assert.ok(buildDir, 'CUTLEDGER_BUILD_DIR must name the build folder');

const WAIT = { timeout: 20000 };
const TALLY = 'rgb(224, 32, 48)';
const SURFACE = 'rgb(12, 13, 18)';
const LOST = 'Keine Verbindung';

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const waitForText = (page, id, expected) =>
  page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, expected], WAIT);
const background = (page) => page.$eval('body', (el) => getComputedStyle(el).backgroundColor);
// Seconds of the shot time "mm:ss" or "h:mm:ss"; NaN when none is shown.
const shotSeconds = (page) => page.$eval('#shot', (el) => {
  const parts = el.textContent.split(':').map(Number);
  return parts.length < 2 ? NaN : parts.reduce((sum, part) => sum * 60 + part, 0);
});
const waitForShot = (page, atLeast) =>
  page.waitForFunction((s) => {
    const parts = document.getElementById('shot').textContent.split(':').map(Number);
    return parts.length >= 2 && parts.reduce((sum, part) => sum * 60 + part, 0) >= s;
  }, atLeast, WAIT);

// The name fills the screen without leaving it.
async function nameFits(page) {
  const box = await page.$eval('#name', (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, size: parseFloat(getComputedStyle(el).fontSize) };
  });
  const view = page.viewportSize();
  assert.ok(box.left >= 0 && box.right <= view.width, `name spans ${box.left}..${box.right}`);
  assert.ok(box.top >= 0 && box.bottom <= view.height, `name spans ${box.top}..${box.bottom}`);
  return box;
}

test('the on-air page shows who is on air, and never a stale name', { timeout: 240000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1', '2=<b>Kamera 2</b>', '3=Kran']);
  cleanups.push(() => server.stop());
  const base = `http://127.0.0.1:${await server.port()}`;

  const browser = await openBrowser(cleanups);
  const page = await browser.newPage();
  const pageErrors = collectPageErrors(page);

  await page.goto(`${base}/onair`);
  assert.equal(await page.title(), 'Shotrally On Air');
  assert.equal(await page.$eval('html', (el) => el.lang), 'de');
  assert.match(await page.$eval('body', (el) => getComputedStyle(el).fontFamily), /^Inter/);
  // The source has no program input yet.
  await waitForText(page, 'name', LOST);
  assert.equal(await background(page), SURFACE);

  // The first program the tracker sees is on air without a cut: the page has
  // no start for that shot and shows no time rather than a wrong one.
  await server.send('cut 1');
  await waitForText(page, 'name', 'Kamera 1');
  assert.equal(await background(page), TALLY);
  const small = await nameFits(page);
  assert.ok(small.size > 200, `a short name is ${small.size} px high`);

  // A cut: the new name, its shot time from 00:00 counting up.
  let sent = Date.now();
  await server.send('cut 2');
  await waitForText(page, 'name', '<b>Kamera 2</b>');
  console.log(`cut shown after ${Date.now() - sent} ms`);
  assert.equal(await page.$$eval('#name b', (l) => l.length), 0);
  assert.ok((await shotSeconds(page)) <= 1, await text(page, 'shot'));
  await waitForShot(page, 2);

  // Loaded mid-shot, the page takes the shot's start from the cut log.
  const before = await shotSeconds(page);
  await page.reload();
  await waitForText(page, 'name', '<b>Kamera 2</b>');
  await waitForShot(page, before);

  // Two cameras on air at once (a mix): both names, side by side, fitting.
  sent = Date.now();
  await server.send('cut 2 2 3');
  await waitForText(page, 'name', '<b>Kamera 2</b> + Kran');
  console.log(`mix shown after ${Date.now() - sent} ms`);
  const wide = await nameFits(page);
  assert.ok(wide.size < small.size, 'the longer line is set smaller');
  assert.ok(wide.right - wide.left > page.viewportSize().width * 0.8, 'and still spans the screen');

  // The source loses the program: the name goes at once.
  await server.send('disconnect');
  await waitForText(page, 'name', LOST);
  assert.equal(await text(page, 'shot'), '');
  assert.equal(await background(page), SURFACE);

  await server.send('cut 3');
  await waitForText(page, 'name', 'Kran');
  await page.waitForTimeout(1000);
  mkdirSync(path.join(buildDir, 'test-artifacts'), { recursive: true });
  await page.screenshot({ path: path.join(buildDir, 'test-artifacts', 'onair.png') });

  // The server freezes (connections open, nothing answers): after the
  // silence bound the page no longer claims to know who is on air.
  server.proc.kill('SIGSTOP');
  cleanups.push(() => server.proc.kill('SIGCONT'));
  await waitForText(page, 'name', LOST);
  assert.equal(await background(page), SURFACE);
  server.proc.kill('SIGCONT');
  await waitForText(page, 'name', 'Kran');

  // The server goes away. The browser then logs its refused reconnects,
  // which are no fault of the page: errors are checked up to here.
  assert.deepEqual(pageErrors, []);
  server.stop();
  await waitForText(page, 'name', LOST);
});

test('the dashboard and the on-air page link to each other', { timeout: 120000 }, async () => {
  const server = new FixtureServer(['1=Kamera 1']);
  cleanups.push(() => server.stop());
  const base = `http://127.0.0.1:${await server.port()}`;
  const browser = await openBrowser(cleanups);
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  await page.click('#onairLink');
  await page.waitForURL(`${base}/onair`, WAIT);
  await page.click('#dashboardLink');
  await page.waitForURL(`${base}/`, WAIT);
  assert.equal(await page.title(), 'Shotrally');
});
