// The review of a very large analysis in Chromium at 1400 × 900: the program itself with the
// local backend's scripted answers, ROWS photos (5,000 unless MIRELUNE_REVIEW_ROWS says
// otherwise). Prints each figure against its goal:
//   the review shown after reviewReady reached the page (<= 2 s), the poll that carried
//   reviewReady and the confirm_review call (<= 1 s each), the frame times while the whole list
//   is scrolled (p95 <= 32 ms) and the page's memory (<= 300 MB).
// CI runs it at 500 rows as a test of the mechanism (every row reachable by scrolling with only a
// window of them in the page, thumbnails only for rows that stayed, ticks over all rows, every
// photo moved), without the time goals.
//   node --test bench/review_page.mjs            (MIRELUNE_BUILD_DIR: the build, default build/)
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, cleanUpAfter, outputDir } from '../tests/e2e/support/harness.mjs';
import { makeWorld, signUp, startBackend, startMirelune } from '../tests/e2e/support/program.mjs';
import { makeInbox, scrollToEnd } from './fixtures.mjs';

const ROWS = Number(process.env.MIRELUNE_REVIEW_ROWS ?? 5000);
const timed = ROWS >= 5000;

// Proportional resident memory (shared pages split among their users) of this browser's renderer
// processes, in MB, and how many there are.
async function rendererMb(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let total = 0;
  let count = 0;
  for (const { id, type } of processInfo) {
    if (type !== 'renderer') continue;
    try {
      const pss = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${id}/smaps_rollup`, 'utf8'));
      if (pss) total += Number(pss[1]) / 1024;
      count += 1;
    } catch {
      // gone meanwhile
    }
  }
  return { mb: total, count };
}

const figure = (label, value, unit, goal) => {
  const verdict = goal === undefined ? '' : ` (goal <= ${goal} ${unit}${value <= goal ? '' : ', MISSED'})`;
  console.log(`${label}: ${value.toFixed(unit === 'ms' ? 0 : 2)} ${unit}${verdict}`);
};

test(`review of ${ROWS} photos`, { timeout: 900000 }, async (t) => {
  const world = makeWorld('review-page');
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({ default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 10 } }));
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  makeInbox(inbox, ROWS);
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend, keyring: true });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.locator('#form-sign-in').waitFor();
  await signUp(page, { naam: 'Anna de Vries', email: 'anna@example.nl', password: 'geheim123' });
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list .badge', { hasText: ROWS >= 1000 ? /\d\.\d{3} foto's/ : `${ROWS} foto's` }).waitFor();

  // The poll that carries reviewReady, and when its answer was in.
  const reviewPoll = new Promise((resolve) => {
    const onFinished = async (request) => {
      if (!request.postData()?.includes('"poll_events"')) return;
      let body;
      try {
        body = await (await request.response())?.text();
      } catch {
        return; // the page went meanwhile
      }
      if (!body?.includes('"reviewReady"')) return;
      page.off('requestfinished', onFinished);
      const timing = request.timing();
      resolve({ at: Date.now(), ms: timing.responseEnd - timing.requestStart });
    };
    page.on('requestfinished', onFinished);
  });
  await page.click('#start-analyze');
  const arrived = await reviewPoll;
  const items = page.locator('#review-list li.review-item');
  await items.first().waitFor({ timeout: 60000 });
  const shownMs = Date.now() - arrived.at;
  await page.locator('#review-summary', { hasText: new RegExp(`^${ROWS >= 1000 ? `${Math.floor(ROWS / 1000)}\\.${String(ROWS % 1000).padStart(3, '0')}` : ROWS} foto's geanalyseerd`) }).waitFor();
  const drawnAtFirst = await items.count();
  assert.ok(drawnAtFirst < ROWS, `${drawnAtFirst} rows drawn at once`);

  let thumbnailsAsked = 0;
  page.on('request', (request) => {
    if (request.postData()?.includes('"get_thumbnail"')) thumbnailsAsked += 1;
  });
  // Scroll the whole list, a screen a frame, until the end is in view; every row must have been
  // in the page on the way, and never more than a few screens of them at once.
  const { frames, seen, most: mostDrawn, p95 } = await scrollToEnd(page, '#review-list li.review-item');
  assert.equal(seen, ROWS, 'every row was in the page on the way down');
  assert.ok(mostDrawn < Math.min(ROWS, 100), `${mostDrawn} rows in the page at once`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  await cdp.send('Performance.enable');
  const { metrics: enabled } = await cdp.send('Performance.getMetrics');
  const nodes = enabled.find((m) => m.name === 'Nodes')?.value ?? metric('Nodes');
  const heapMb = (enabled.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 1048576;
  const renderer = await rendererMb(browser);

  const thumbnailsWhileScrolling = thumbnailsAsked;
  // Rows scrolled past before their turn are not asked for.
  assert.ok(thumbnailsWhileScrolling < ROWS / 4, `${thumbnailsWhileScrolling} thumbnails asked for while scrolling`);
  // The list as it looks halfway down, once its thumbnails are in.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
  await page.waitForFunction(() => document.querySelectorAll('#review-list .thumb-loading').length === 0);
  fs.mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, `r-review-${ROWS}-halfway.png`) });

  // Ticks over every row, then the confirm of all of them through the bridge.
  await page.click('#review-none');
  await page.locator('#review-summary', { hasText: ' · 0 aangevinkt' }).waitFor();
  await page.click('#review-all');
  await page.locator('#review-confirm:not([disabled])').waitFor();
  const confirmCall = page.waitForEvent('requestfinished', (r) => r.postData()?.includes('"confirm_review"'));
  await page.click('#review-confirm');
  const confirmTiming = (await confirmCall).timing();
  const confirmMs = confirmTiming.responseEnd - confirmTiming.requestStart;
  await page.locator('#analyze-message', { hasText: /^Klaar! / }).waitFor({ timeout: 300000 });
  assert.equal(fs.readdirSync(inbox).length, 0);

  console.log(`${ROWS} rows; ${drawnAtFirst} drawn at first, at most ${mostDrawn} while scrolling; ${frames.length} frames scrolled; ${nodes} DOM nodes at the end; ${thumbnailsWhileScrolling} thumbnails asked for on the way`);
  figure('review shown after reviewReady reached the page', shownMs, 'ms', timed ? 2000 : undefined);
  figure('the poll that carried reviewReady', arrived.ms, 'ms', timed ? 1000 : undefined);
  figure('confirm_review through the bridge', confirmMs, 'ms', timed ? 1000 : undefined);
  figure('scroll frame time p95', p95, 'ms', timed ? 32 : undefined);
  figure(`page memory (${renderer.count} renderer processes, proportional)`, renderer.mb, 'MB', timed ? 300 : undefined);
  figure('JS heap in use', heapMb, 'MB');
  assert.deepEqual(problems, []);
});
