// The browser bridge under a large run, through the real page server and the page's own api.js
// in Chromium, with the local backend's scripted answers. Prints each figure against its goal:
//   reviewReady for PHOTOS photos (5,000 unless MIRELUNE_BRIDGE_PHOTOS says otherwise): from the
//     end of the analysis (the last photo's progress event) until the page has the event parsed,
//     <= 1 s;
//   confirm_review of all of them: the call's answer on the page, <= 1 s;
//   get_history(id) of a batch of 500 photos: the answer on the page, <= 50 ms; beside it the
//     same call from a plain HTTP client without Chromium, which is the program and loopback alone.
// The end of the analysis is seen by a second client of the bridge that asks for the events
// every few milliseconds and stops once the last photo's progress is in, so it never carries
// the review itself.
//   node bench/bridge_page.mjs            (MIRELUNE_BUILD_DIR: the build, default build/)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, openPage } from '../tests/e2e/support/harness.mjs';
import { makeWorld, signUp, startBackend, startMirelune } from '../tests/e2e/support/program.mjs';
import { makeHistory, makeInbox } from './fixtures.mjs';

const PHOTOS = Number(process.env.MIRELUNE_BRIDGE_PHOTOS ?? 5000);
const HISTORY_MOVES = 500;
const RUNS = 7;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const figure = (label, value, goal) => {
  const verdict = goal === undefined ? '' : ` (goal <= ${goal} ms${value <= goal ? '' : ', MISSED'})`;
  console.log(`${label}: ${value.toFixed(value < 10 ? 1 : 0)} ms${verdict}`);
};

// Runs in the page before its own scripts: notes when each bridge answer's JSON was in, and
// keeps the review and the end of the batch that the bench waits for.
function watchAnswers() {
  const bench = { review: null, moveComplete: false };
  window.__bench = bench;
  const started = new WeakMap();
  const fetchFirst = window.fetch;
  window.fetch = async (...args) => {
    const at = performance.now();
    const response = await fetchFirst(...args);
    started.set(response, { at, headers: performance.now() });
    return response;
  };
  const jsonFirst = Response.prototype.json;
  Response.prototype.json = async function json() {
    const value = await jsonFirst.call(this);
    const records = Array.isArray(value?.result) ? value.result : [];
    for (const record of records) {
      if (record?.event === 'reviewReady' && !bench.review) {
        const times = started.get(this);
        bench.review = {
          at: Date.now(),
          requestMs: performance.now() - times.at,
          headersMs: times.headers - times.at,
          results: record.data.results,
        };
      }
      if (record?.event === 'moveComplete') bench.moveComplete = true;
    }
    return value;
  };
}

// One bridge call from a plain HTTP client, with the headers given: its answer and how long it
// took, from sending to the last byte.
function directCall(address, token, method, args, headers = {}) {
  const body = JSON.stringify({ method, args });
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const request = http.request(new URL('/api/call', address), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': token, 'Content-Length': Buffer.byteLength(body), ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({
        ms: performance.now() - started,
        encoding: response.headers['content-encoding'] ?? 'none',
        bytes: chunks.reduce((n, c) => n + c.length, 0),
        text: Buffer.concat(chunks).toString(),
      }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// The moment the last photo's progress event is queued, to within the few milliseconds between
// two asks.
async function analysisEnd(address, token, total) {
  for (;;) {
    const answer = await directCall(address, token, 'poll_events', ['bench-observer']);
    const at = Date.now();
    const records = JSON.parse(answer.text).result;
    if (records.some((r) => r.event === 'progress' && r.data.phase === 'analyze' && r.data.value === total)) return at;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

const world = makeWorld('bridge-bench');
const scriptFile = path.join(world.root, 'script.json');
fs.writeFileSync(scriptFile, JSON.stringify({ default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 10 } }));
const inbox = path.join(world.root, 'Fotos', 'Inbox');
makeInbox(inbox, PHOTOS);
makeHistory(world, 1, HISTORY_MOVES);
const browser = await launchBrowser();
const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
const program = await startMirelune(world, { backend, keyring: true });
try {
  const address = new URL(program.url).origin;
  const token = /token=([0-9a-f]{64})/.exec(program.url)[1];
  const { page } = await openPage(browser, program.url, { initScript: watchAnswers });
  const pollHeaders = new Promise((resolve) => {
    page.on('request', async (request) => {
      if (request.postData()?.includes('"poll_events"')) resolve(await request.allHeaders());
    });
  });
  await page.locator('#form-sign-in').waitFor();
  await signUp(page, { naam: 'Anna de Vries', email: 'anna@example.nl', password: 'geheim123' });
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list .badge', { hasText: /foto/ }).waitFor();

  const ended = analysisEnd(address, token, PHOTOS);
  await page.click('#start-analyze');
  const endAt = await ended;
  await page.waitForFunction(() => window.__bench.review !== null, null, { timeout: 120000, polling: 10 });
  const review = await page.evaluate(() => {
    const { at, requestMs, headersMs, results } = window.__bench.review;
    return { at, requestMs, headersMs, count: results.length };
  });
  if (review.count !== PHOTOS) throw new Error(`${review.count} photos in the review, not ${PHOTOS}`);

  // The confirm as the page sends it, through api.js.
  const confirmMs = await page.evaluate(async () => {
    const { rawCall } = await import('/js/api.js');
    const items = window.__bench.review.results;
    const started = performance.now();
    await rawCall('confirm_review', items);
    return performance.now() - started;
  });
  await page.waitForFunction(() => window.__bench.moveComplete, null, { timeout: 600000, polling: 50 });
  if (fs.readdirSync(inbox).length !== 0) throw new Error('photos left in the inbox');

  const pageHistory = await page.evaluate(async ([moves, runs]) => {
    const { rawCall } = await import('/js/api.js');
    const batch = (await rawCall('get_history')).find((b) => b.count === moves);
    const times = [];
    let got = 0;
    for (let i = 0; i < runs; i += 1) {
      const started = performance.now();
      const answer = await rawCall('get_history', batch.id);
      times.push(performance.now() - started);
      got = answer[0].moves.length;
    }
    return { id: batch.id, times, got };
  }, [HISTORY_MOVES, RUNS]);
  if (pageHistory.got !== HISTORY_MOVES) throw new Error(`get_history answered ${pageHistory.got} moves, not ${HISTORY_MOVES}`);
  const headers = await pollHeaders;
  const acceptEncoding = headers['accept-encoding'] ?? '';
  const direct = async (extra) => {
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) runs.push(await directCall(address, token, 'get_history', [pageHistory.id], extra));
    return { ms: median(runs.map((r) => r.ms)), encoding: runs[0].encoding, bytes: runs[0].bytes };
  };
  const plain = await direct({});
  const asChromium = await direct({ 'Accept-Encoding': acceptEncoding });

  console.log(`load: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
  console.log(`${PHOTOS} photos; Chromium asks with Accept-Encoding: ${acceptEncoding || '(none)'}`);
  figure('reviewReady: end of the analysis to the event parsed on the page', review.at - endAt, 1000);
  figure('  of which the poll that carried it (sent to parsed)', review.requestMs);
  figure('  of which until its answer\'s head was in', review.headersMs);
  figure(`confirm_review of ${PHOTOS} photos through the bridge`, confirmMs, 1000);
  figure(`get_history(id) of ${HISTORY_MOVES} photos on the page, median of ${RUNS}`, median(pageHistory.times), 50);
  figure(`  the same from a plain client (answer ${plain.bytes} bytes, ${plain.encoding})`, plain.ms);
  figure(`  the same from a plain client asking as Chromium does (${asChromium.bytes} bytes, ${asChromium.encoding})`, asChromium.ms);
} finally {
  await browser.close();
  await program.stop();
  await backend.stop();
  world.cleanup();
}
