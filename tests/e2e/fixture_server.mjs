// The small dashboard_test_server (the real web server over a tracker whose
// tally source the test changes through the server's standard input), shared
// by the end-to-end tests of the web server and the dashboard.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// Headless Chromium with a fresh profile (Playwright passes it as
// --user-data-dir); `cleanups` gets what closes it.
export async function openBrowser(cleanups) {
  const buildDir = process.env.CUTLEDGER_BUILD_DIR;
  const { chromium } = await import(path.join(buildDir, 'web/node_modules/playwright-core/index.mjs'));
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

// What goes wrong on `page` as it comes: uncaught exceptions and console
// errors, in one list a test ends by asserting empty.
export function collectPageErrors(page) {
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  return errors;
}

// The fixture server; every command is acknowledged with "ok".
export class FixtureServer {
  constructor(cameras) {
    this.proc = spawn(path.join(process.env.CUTLEDGER_BUILD_DIR, 'dashboard_test_server'), cameras, {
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
