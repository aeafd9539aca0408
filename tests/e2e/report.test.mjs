// The after-show report in headless Chromium: written by cutledger -report
// for a 3-hour show with 8 cameras (and compared with a second show), it
// opens from the file without a console error and without a single request
// beyond the file itself, draws its charts, and prints on two A4 pages. With
// CUTLEDGER_SCREENSHOTS naming a folder, screenshots of both go there.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { collectPageErrors, openBrowser } from './fixture_server.mjs';

const bin = process.env.CUTLEDGER_BIN;
assert.ok(bin, 'CUTLEDGER_BIN must name the program');
const fixture = path.join(process.env.CUTLEDGER_FIXTURES_DIR, 'report/cuts_2024-03-09_10-00-00.jsonl');

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Three hours from 19:00 UTC, a change every 9 s on eight cameras, every
// tenth a 1-s mix; closed at the end.
function longShow(file) {
  const names = ['Totale', 'Halbnah', 'Kran', 'Hand links', 'Hand rechts', 'Steadicam', 'Publikum', 'Drohne'];
  const start = Date.parse('2024-03-09T19:00:00Z');
  const iso = (ms) => new Date(ms).toISOString();
  const lines = [];
  let was = 0;
  for (let i = 0, t = start; t < start + 3 * 3600e3; i++, t += 9000) {
    const cam = (i * 3 + (i % 7)) % 8;
    if (cam === was && i > 0) continue;
    if (i % 10 === 0 && i > 0) {
      const live = [was + 1, cam + 1].sort((a, b) => a - b);
      lines.push({ time: iso(t - 1000), live, program: was + 1, cameras: live.map((id) => names[id - 1]), transition: 'mix' });
    }
    lines.push({ time: iso(t), live: [cam + 1], program: cam + 1, cameras: [names[cam]], transition: i % 10 === 0 && i > 0 ? 'mix' : 'cut' });
    was = cam;
  }
  const text = lines.map((l) => JSON.stringify(l)).join('\n') + `\n{"closed":"${iso(start + 3 * 3600e3)}"}\n`;
  writeFileSync(file, text);
}

async function openReport(browser, file) {
  const page = await browser.newPage();
  const problems = collectPageErrors(page);
  page.on('request', (r) => {
    if (!r.url().startsWith('file:') && !r.url().startsWith('data:')) problems.push(`request ${r.url()}`);
  });
  page.on('requestfailed', (r) => problems.push(`failed ${r.url()}`));
  await page.goto(`file://${file}`, { waitUntil: 'load' });
  return { page, problems };
}

test('the report opens on its own, draws its charts and prints on two pages', { timeout: 240000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'cutledger-report-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const show = path.join(dir, 'cuts_2024-03-09_19-00-00.jsonl');
  longShow(show);
  const run = (...files) =>
    path.join(dir, execFileSync(bin, ['-report', ...files], { cwd: dir, env: { ...process.env, TZ: 'UTC' } }).toString().trim());
  const single = run(show);
  const compared = run(show, fixture);

  const browser = await openBrowser(cleanups);
  const { page, problems } = await openReport(browser, single);
  assert.equal(await page.title(), 'Sendebericht Sa 09.03.2024');
  const timeline = page.locator('svg[aria-label="Zeitleiste"]');
  assert.equal(await timeline.locator('text').first().textContent(), 'Totale');
  assert.ok((await timeline.locator('g[fill] rect').count()) > 100, 'bars on the timeline');
  // The axis names hours and minutes: 19:00 .. 22:00.
  const ticks = await timeline.locator('.axis text').allTextContents();
  assert.ok(ticks.includes('19:30') && ticks.includes('22:00'), ticks.join(' '));
  assert.ok((await page.locator('svg[aria-label="Schnittrhythmus"] .rhythm rect').count()) >= 60);
  const box = await timeline.boundingBox();
  assert.ok(box.width > 600 && box.height > 100, `timeline ${box.width}x${box.height}`);
  if (process.env.CUTLEDGER_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.CUTLEDGER_SCREENSHOTS, 'report.png'), fullPage: true });
  }
  await page.emulateMedia({ media: 'print' });
  const pdf = (await page.pdf({ preferCSSPageSize: true, printBackground: true })).toString('latin1');
  const pages = pdf.match(/\/Type\s*\/Page[^s]/g).length;
  assert.ok(pages <= 2, `${pages} pages`);
  assert.deepEqual(problems, []);

  const second = await openReport(browser, compared);
  assert.equal(await second.page.locator('h1').last().textContent(), 'Vergleich der Sendungen');
  assert.equal(await second.page.locator('svg[aria-label="Zeitleiste"]').count(), 2);
  if (process.env.CUTLEDGER_SCREENSHOTS) {
    await second.page.screenshot({ path: path.join(process.env.CUTLEDGER_SCREENSHOTS, 'report-compare.png'), fullPage: true });
  }
  assert.deepEqual(second.problems, []);
});
