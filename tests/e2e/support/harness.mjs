// Shared pieces of the browser tests: start a program that prints its page address, drive
// Chromium with Playwright, keep screenshots.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.MIRELUNE_BUILD_DIR ?? path.join(repoRoot, 'build');
export const outputDir = process.env.MIRELUNE_E2E_OUTPUT ?? path.join(repoRoot, 'test-output', 'e2e');

// Children still running when the test process ends are ended with it.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `mirelune-${prefix}-`));
}

// Starts a child and resolves with the first stdout line matching `pattern`, or rejects when
// the child ends or the time runs out first.
export function startChild(command, args, { env = {}, pattern = /^http:\/\/127\.0\.0\.1:\d+\//, timeoutMs = 30000, lines = 1 } = {}) {
  // A process group of its own, so stopping it also ends what it started (dbus, keyring).
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running.add(child.pid);
  child.once('exit', () => running.delete(child.pid));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const seen = [];
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} printed nothing usable in time\n${stderr}`)), timeoutMs);
    const rl = readline.createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      if (seen.length < lines && (seen.length > 0 || pattern.test(line))) seen.push(line);
      if (seen.length === lines) {
        clearTimeout(timer);
        resolve(seen.slice());
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${command} ended (${code}) before it was ready\n${stderr}`));
    });
  });
  return { child, ready, stderr: () => stderr };
}

export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {
      child.kill(name);
    }
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), 5000);
  await ended;
  clearTimeout(timer);
  // Helpers left in the group (a keyring daemon) go with it.
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // the group is gone already
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
  });
}

// Ends what a test started, whatever the test's outcome: browser, program, backend, folders.
export function cleanUpAfter(t, { browser, program, backend, world }) {
  t.after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    world?.cleanup();
  });
}

// `initScript` (a function) runs in the page before any of its own scripts.
export async function openPage(browser, url, { colorScheme = 'light', initScript = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (msg) => {
    // A stopped program drops or refuses the page's polls (net::ERR_...); the page shows that
    // itself. An answer with an error status still counts as a problem.
    if (msg.type() === 'error' && !/net::ERR_/.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  await page.goto(url);
  return { context, page, problems };
}

// Until every running transition of the page has ended (looping animations never do).
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'));
}

export async function screenshot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  // Sticky parts would be drawn twice in a full-page shot of a scrolled page.
  await page.evaluate(() => window.scrollTo(0, 0));
  await settled(page); // the progress bar's transition
  await page.screenshot({ path: path.join(outputDir, `${name}.png`), fullPage: true });
}

// Resolves once `count` calls of `method` from the page, made from now on, have been sent
// (event 'request') or answered (event 'response').
function countCalls(page, event, method, count) {
  return new Promise((resolve) => {
    let seen = 0;
    const listener = (item) => {
      const request = event === 'response' ? item.request() : item;
      if (!request.url().endsWith('/api/call')) return;
      let body;
      try {
        body = request.postDataJSON();
      } catch {
        return;
      }
      if (body?.method !== method || ++seen < count) return;
      page.off(event, listener);
      resolve();
    };
    page.on(event, listener);
  });
}

// Resolves once the page has asked the program for its events `count` more times. The page asks
// again only after it has handled the last answer, so after two asks every event the program
// queued before this call has reached the page: a latch for "nothing more arrives".
export function afterPolls(page, count = 2) {
  return countCalls(page, 'request', 'poll_events', count);
}

// Resolves once the program has answered `count` calls of `method` from the page, made from
// now on: what the call did is done by then.
export function callsAnswered(page, method, count = 1) {
  return countCalls(page, 'response', method, count);
}

// Calls a bridge method from inside the page, as the page's own script would.
export function bridgeCall(page, method, ...args) {
  return page.evaluate(([m, a]) => window.mirelune.call(m, ...a), [method, args]);
}
