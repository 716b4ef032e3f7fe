// The history screen with 100 batches of 500 photos: the size of history.json, the time from
// "Geschiedenis" to the drawn list (get_history answered and drawn), and the time to open one
// batch of 500 photos. Runs the real program in browser mode with the local backend.
//   node bench/history_page.mjs            (MIRELUNE_BUILD_DIR: the build folder, default build/)
import { launchBrowser, openPage } from '../tests/e2e/support/harness.mjs';
import { makeWorld, startBackend, startMirelune } from '../tests/e2e/support/program.mjs';
import { makeHistory } from './fixtures.mjs';

const BATCHES = 100;
const PER_BATCH = 500;
const RUNS = 7;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const world = makeWorld('history-bench');
const size = makeHistory(world, BATCHES, PER_BATCH);
const browser = await launchBrowser();
const backend = await startBackend(world);
const program = await startMirelune(world, { backend });
try {
  const { page } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-name', 'Anna');
  await page.fill('#sign-up-email', 'anna@example.nl');
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();

  // From the click to the frame after the last row is in the document.
  const timed = (click, selector, count) => page.evaluate(([c, s, n]) => new Promise((resolve) => {
    // Rows of the previous run would count at once.
    for (const id of ['history-batches', 'history-moves']) document.getElementById(id).replaceChildren();
    const start = performance.now();
    const check = () => {
      if (document.querySelectorAll(s).length >= n) requestAnimationFrame(() => resolve(performance.now() - start));
      else requestAnimationFrame(check);
    };
    document.getElementById(c).click();
    check();
  }), [click, selector, count]);

  // The call alone, without drawing.
  const callTimes = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 5; i += 1) {
      const start = performance.now();
      const list = await window.mirelune.call('get_history');
      const mid = performance.now();
      await window.mirelune.call('get_history', list[0].id);
      out.push([mid - start, performance.now() - mid]);
    }
    return out;
  });
  console.log(`get_history alone: ${callTimes.map(([a]) => a.toFixed(0)).join(', ')} ms; get_history(id) alone: ${callTimes.map(([, b]) => b.toFixed(0)).join(', ')} ms`);

  const listTimes = [];
  const batchTimes = [];
  for (let run = 0; run < RUNS; run += 1) {
    listTimes.push(await timed('open-history', '#history-batches .history-batch-open', BATCHES));
    batchTimes.push(await page.evaluate(() => new Promise((resolve) => {
      document.getElementById('history-moves').replaceChildren();
      const start = performance.now();
      const check = () => {
        if (document.querySelectorAll('#history-moves li').length >= 500) requestAnimationFrame(() => resolve(performance.now() - start));
        else requestAnimationFrame(check);
      };
      document.querySelector('#history-batches .history-batch-open').click();
      check();
    })));
    await page.click('#history-batch-back');
    await page.click('#history-back');
    await page.locator('#screen-main').waitFor();
  }
  console.log(`history of ${BATCHES} batches x ${PER_BATCH} photos: history.json ${(size / 1048576).toFixed(1)} MB`);
  console.log(`open the list (get_history answered and drawn): median ${median(listTimes).toFixed(0)} ms, max ${Math.max(...listTimes).toFixed(0)} ms over ${RUNS} runs`);
  console.log(`open one batch of ${PER_BATCH} photos: median ${median(batchTimes).toFixed(0)} ms, max ${Math.max(...batchTimes).toFixed(0)} ms`);
} finally {
  await browser.close();
  await program.stop();
  await backend.stop();
  world.cleanup();
}
