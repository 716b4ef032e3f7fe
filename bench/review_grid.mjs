// The review's grid view with a very large analysis, in Chromium at 1400 × 900: the program with
// the local backend's scripted answers, ROWS photos (5,000 unless MIRELUNE_REVIEW_ROWS says
// otherwise) in three categories. Prints how long the switch to the grid takes until its first
// thumbnails show, the frame times while the whole grid is scrolled a screen a frame, the most
// tiles that existed at once, the thumbnails fetched against the photos, and the page's DOM nodes.
//   node --test bench/review_grid.mjs            (MIRELUNE_BUILD_DIR: the build, default build/)
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, cleanUpAfter } from '../tests/e2e/support/harness.mjs';
import { makeWorld, signedUpWithInbox } from '../tests/e2e/support/program.mjs';
import { makeInbox, scrollToEnd } from './fixtures.mjs';

const ROWS = Number(process.env.MIRELUNE_REVIEW_ROWS ?? 5000);

test(`grid of ${ROWS} photos`, { timeout: 900000 }, async (t) => {
  const world = makeWorld('review-grid');
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  makeInbox(inbox, ROWS);
  const browser = await launchBrowser();
  const session = { browser, world };
  cleanUpAfter(t, { browser, world, program: { stop: () => session.program?.stop() }, backend: { stop: () => session.backend?.stop() } });
  const table = {
    sequence: ['Natuur', 'Feest', 'Familie'].map((category) => ({ output: `Categorie: ${category} | Naam: foto`, tokens_used: 1 })),
  };
  Object.assign(session, await signedUpWithInbox(browser, world, { table, inbox, email: 'anna@example.nl', viewport: { width: 1400, height: 900 } }));
  const { page, problems } = session;
  let thumbnails = 0;
  page.on('request', (request) => {
    if (request.postData()?.includes('"get_thumbnail"')) thumbnails += 1;
  });
  await page.click('#start-analyze');
  await page.locator('#review-list li.review-item').first().waitFor({ timeout: 600000 });

  const switchStart = Date.now();
  await page.click('#review-view-grid');
  await page.waitForFunction(() => document.querySelector('#review-grid .grid-thumb img')?.complete);
  const switchMs = Date.now() - switchStart;

  const { frames, most, p95, max } = await scrollToEnd(page, '#review-grid .grid-tile');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const nodes = metrics.find((m) => m.name === 'Nodes')?.value ?? 0;
  console.log(`${ROWS} photos; switch to the grid until its first thumbnail: ${switchMs} ms`);
  console.log(`scrolled in ${frames.length} frames; frame time p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms`);
  console.log(`at most ${most} tiles at once; ${thumbnails} thumbnails fetched; ${nodes} DOM nodes`);
  assert.ok(most < 200);
  assert.deepEqual(problems, []);
});
