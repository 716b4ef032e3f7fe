// Proposals as a new user meets them. Real photographs through the real program and the local
// backend's offline recogniser: 200 varied photos from Debian's photo packages get names that
// seldom need the timestamp step, files that are no photo fail with a Dutch reason instead of
// being filed or blamed on the network, no tokens are counted, and the rows the program calls
// uncertain are the ones the page marks. With scripted answers: an uncertain proposal is marked
// until a re-ask brings a surer one or the person changes it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, cleanUpAfter, outputDir } from './support/harness.mjs';
import { lookAt } from './support/look.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';
import { everyRow } from './support/review-list.mjs';

const SOURCES = [
  '/usr/share/doc/opencv-doc/examples',
  '/usr/lib/python3/dist-packages/skimage/data',
  '/usr/share/backgrounds/mate',
  '/usr/share/wallpapers',
];
const PHOTOS = 200;
// A series (calibration frames, silhouettes, numbered scenes) is cut to this many: fewer than
// the six names a slug gets before the timestamp, so a series alone never forces it.
const SERIES_CAP = 5;
// What fillInbox puts beside the photos, and the reason each must fail with.
const NOT_PHOTOS = { 'notitie.jpg': 'geen leesbare foto', 'afgebroken.jpg': 'geen leesbare foto', 'leeg.png': 'het bestand is leeg' };
const NO_PHOTOS = Object.keys(NOT_PHOTOS);
const IMAGE = /\.(jpe?g|png|webp|bmp)$/i;
// The naming's last resort: slug, "_", date and time, and a number when that is taken too.
const STAMPED = /_\d{8}_\d{6}(_\d+)?\.[a-z]+$/;

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && IMAGE.test(e.name))
    .map((e) => path.join(e.parentPath, e.name));
}

// Width and height from the headers, read in one go; files ImageMagick cannot size are left out.
function sizes(files) {
  const out = spawnSync('identify', ['-ping', '-format', '%w %h %i\n', ...files], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const found = new Map();
  for (const line of out.stdout.split('\n')) {
    const m = /^(\d+) (\d+) (.+)$/.exec(line);
    if (m) found.set(m[3], [Number(m[1]), Number(m[2])]);
  }
  return found;
}

// One file per picture: a wallpaper's smallest rendering (not its screenshot), no second size of
// a background, nothing under 64 pixels a side, and series cut to SERIES_CAP. In path order, so
// every run takes the same photos.
function varietyOfPhotos() {
  const all = SOURCES.flatMap(filesUnder).sort();
  const dims = sizes(all);
  const series = new Map();
  const wallpapers = new Map();
  const chosen = [];
  for (const file of all) {
    const [w, h] = dims.get(file) ?? [0, 0];
    if (Math.min(w, h) < 64) continue;
    const base = path.basename(file);
    if (file.startsWith('/usr/share/wallpapers/')) {
      if (base.startsWith('screenshot')) continue;
      const folder = path.dirname(file);
      const size = fs.statSync(file).size;
      if (!wallpapers.has(folder) || size < wallpapers.get(folder).size) wallpapers.set(folder, { file, size });
      continue;
    }
    if (/_\d+x\d+\./.test(base)) continue;
    const key = path.join(path.dirname(file), base.replace(/\d/g, ''));
    series.set(key, (series.get(key) ?? 0) + 1);
    if (series.get(key) <= SERIES_CAP) chosen.push(file);
  }
  chosen.push(...[...wallpapers.values()].map((w) => w.file));
  return chosen.sort().slice(0, PHOTOS);
}

// The photos under names of their own (many originals share a name), and three files that are
// no photo: text under a photo's name, the first half of a JPEG, and an empty PNG.
function fillInbox(inbox, photos) {
  fs.mkdirSync(inbox, { recursive: true });
  photos.forEach((file, i) => {
    const where = path.basename(path.dirname(path.dirname(file))).replace(/[^A-Za-z0-9]/g, '');
    fs.copyFileSync(file, path.join(inbox, `${String(i).padStart(3, '0')}_${where}_${path.basename(file)}`));
  });
  fs.writeFileSync(path.join(inbox, 'notitie.jpg'), 'Boodschappen: brood, melk, kaas.\n');
  const jpeg = fs.readFileSync(photos.find((f) => /\.jpe?g$/i.test(f) && fs.statSync(f).size > 100000));
  fs.writeFileSync(path.join(inbox, 'afgebroken.jpg'), jpeg.subarray(0, jpeg.length >> 1));
  fs.writeFileSync(path.join(inbox, 'leeg.png'), '');
}

// The first reviewReady the program sends, read from the page's own polls.
function firstReview(page) {
  return new Promise((resolve) => {
    const onResponse = async (response) => {
      if (!response.url().endsWith('/api/call')) return;
      let body;
      try {
        if (response.request().postDataJSON()?.method !== 'poll_events') return;
        body = await response.json();
      } catch {
        return;
      }
      const found = (Array.isArray(body?.result) ? body.result : []).find((r) => r?.event === 'reviewReady');
      if (!found) return;
      page.off('response', onResponse);
      resolve(found.data);
    };
    page.on('response', onResponse);
  });
}

// A new account, and the inbox through the folder dialog, until the page counts its files.
async function signUpWithInbox(page, world, inbox, files) {
  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-email', 'fien@example.nl');
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list .badge', { hasText: `${files} foto's` }).waitFor();
}

test('recogniser: 200 real photos and three files that are no photo', async (t) => {
  // scripts/setup installs the four packages.
  const photos = varietyOfPhotos();
  assert.equal(photos.length, PHOTOS, 'photos of opencv-doc, python3-skimage, mate-backgrounds and plasma-workspace-wallpapers');
  const world = makeWorld('recogniser');
  const photosRoot = path.join(world.root, 'Fotos');
  const inbox = path.join(photosRoot, 'Inbox');
  fillInbox(inbox, photos);
  const browser = await launchBrowser();
  const backend = await startBackend(world);
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  const reviewed = firstReview(page);

  await signUpWithInbox(page, world, inbox, PHOTOS + NO_PHOTOS.length);

  const started = Date.now();
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor({ timeout: 400000 });
  const seconds = (Date.now() - started) / 1000;
  const review = await reviewed;
  const items = review.results;

  await t.test('files that are no photo fail in Dutch, not as network errors', async () => {
    // Each line, also those folded under the first of their reason.
    const failures = await page.$$eval('#log-list .log-entry.is-error .log-text, #log-list .log-entry.is-error .log-folded', (els) => els.map((el) => el.textContent));
    const outcome = (file) => {
      if (items.some((item) => item.filename === file)) return 'proposed';
      const line = failures.find((l) => l.includes(`Fout bij ${file}: `));
      return line ? line.slice(line.indexOf(`Fout bij ${file}: `) + `Fout bij ${file}: `.length) : 'not reported';
    };
    assert.deepEqual(Object.fromEntries(NO_PHOTOS.map((file) => [file, outcome(file)])), NOT_PHOTOS);
    assert.ok(!failures.some((line) => /network_error|Classificatie mislukt/.test(line)), failures.join('\n'));
    assert.equal(review.failed, NO_PHOTOS.length);
    await page.locator('#review-summary', { hasText: `${NO_PHOTOS.length} foto's niet geanalyseerd` }).waitFor();
  });

  await t.test('few names need the timestamp step', async () => {
    const names = await everyRow(page, (lis) => lis
      .map((li) => [li.querySelector('.review-filename').title, li.querySelector('.row-name').value + (li.querySelector('.name-ext')?.textContent ?? '')]));
    const proposed = names.filter(([file]) => !NO_PHOTOS.includes(file)).map(([, name]) => name);
    const stamped = proposed.filter((name) => STAMPED.test(name));
    const slugs = new Map();
    for (const name of proposed) {
      const slug = name.replace(/(_\d+|_\d{8}_\d{6}(_\d+)?)?\.[a-z]+$/, '');
      slugs.set(slug, (slugs.get(slug) ?? 0) + 1);
    }
    const common = [...slugs].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([slug, n]) => `${slug} ×${n}`);
    t.diagnostic(`${stamped.length} of ${proposed.length} names stamped; ${slugs.size} distinct descriptions; most common: ${common.join(', ')}; analysis took ${seconds.toFixed(0)} s`);
    assert.equal(proposed.length, PHOTOS);
    assert.ok(stamped.length <= PHOTOS / 10, `${stamped.length} stamped names: ${stamped.slice(0, 10).join(' ')}`);
  });

  await t.test('the page marks exactly the rows the program calls uncertain', async () => {
    const uncertain = items.filter((item) => item.uncertain === true).map((item) => item.filename).sort();
    const figures = new Map();
    for (const item of items) if (typeof item.confidence === 'number') figures.set(item.confidence, (figures.get(item.confidence) ?? 0) + 1);
    const spread = [...figures].sort((a, b) => a[0] - b[0]).map(([c, n]) => `${c}: ${n}`).join(', ');
    t.diagnostic(`${uncertain.length} uncertain proposals; confidences ${spread || 'none sent'}`);
    // The offline recogniser judges every answer it gives.
    assert.equal(items.filter((item) => typeof item.confidence === 'number').length, items.length);
    const marked = (await everyRow(page, (lis) => lis
      .map((li) => (li.querySelector('.review-warning').textContent === 'onzeker voorstel' ? li.querySelector('.review-filename').title : null))))
      .filter((file) => file !== null)
      .sort();
    assert.deepEqual(marked, uncertain);
    await page.locator('#review-filter-attention', { hasText: `Aandacht nodig (${uncertain.length})` }).waitFor();
    await page.click('#review-filter-attention');
    // The window as the person sees it: the whole list would be a page tens of screens long.
    fs.mkdirSync(outputDir, { recursive: true });
    await page.screenshot({ path: path.join(outputDir, 'p-recogniser-uncertain.png') });
    await page.click('#review-filter-all');
  });

  await t.test('no tokens are spent, and the figures say 0', async () => {
    const spent = items.filter((item) => item.tokens_used !== 0);
    assert.equal(spent.length, 0, `${spent.length} items count tokens, such as ${JSON.stringify(spent[0])}`);
    await page.click('#review-confirm');
    await page.locator('#analyze-message', { hasText: `Klaar! ${items.length} foto's verwerkt, 0 tokens gebruikt.` }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#stat-tokens').textContent(), '0');
  });

  assert.deepEqual(problems, []);
});

test('proposals: an uncertain one is marked until a re-ask or the person settles it', async (t) => {
  const world = makeWorld('uncertain');
  const scriptFile = path.join(world.root, 'script.json');
  // Three photos take the first three answers in some order; the re-ask gets the fourth.
  fs.writeFileSync(scriptFile, JSON.stringify({
    sequence: [
      { output: 'Categorie: Natuur | Naam: vage_vlekken', confidence: 0.1 },
      { output: 'Categorie: Overig | Naam: grijze_vlakken', confidence: 0.2 },
      { output: 'Categorie: Natuur | Naam: bos_met_paden', confidence: 0.9 },
      { output: 'Categorie: Natuur | Naam: meer_in_de_mist', confidence: 0.8 },
    ],
  }));
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  fs.mkdirSync(inbox, { recursive: true });
  ['gradient:#2d6a4f-#b7e4c7', 'gradient:#0077b6-#ffd166', 'gradient:#e76f51-#f4a261'].forEach((fill, i) => {
    execFileSync('convert', ['-size', '320x240', fill, path.join(inbox, `IMG_000${i + 1}.jpg`)]);
  });
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  // A keyring keeps the sign-in over the reload at the end.
  const program = await startMirelune(world, { backend, keyring: true });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await signUpWithInbox(page, world, inbox, 3);
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor({ timeout: 30000 });

  const rowNamed = async (name) => {
    const file = await page.$$eval('#review-list li.review-item', (lis, n) => lis
      .find((li) => li.querySelector('.row-name').value === n)?.querySelector('.review-filename').title, name);
    assert.ok(file, `no row named ${name}`);
    return page.locator('#review-list li.review-item').filter({ has: page.locator(`.review-filename[title="${file}"]`) });
  };
  const warningOf = async (name) => {
    const warning = (await rowNamed(name)).locator('.review-warning');
    return (await warning.isVisible()) ? warning.textContent() : null;
  };
  const attention = (n) => page.locator('#review-filter-attention', { hasText: `Aandacht nodig (${n})` }).waitFor();

  await attention(2);
  assert.deepEqual(
    [await warningOf('vage_vlekken'), await warningOf('grijze_vlakken'), await warningOf('bos_met_paden')],
    ['onzeker voorstel', 'onzeker voorstel', null],
  );
  await page.click('#review-filter-attention');
  assert.equal(await page.locator('#review-list li.review-item:visible').count(), 2);
  await lookAt(page, 'p-review-uncertain');

  // A re-ask with a surer answer takes the mark away; the row stays in view until the filter is
  // chosen again.
  await (await rowNamed('vage_vlekken')).locator('.icon-reask').click();
  await page.locator('#review-message', { hasText: '1 foto kreeg een nieuw voorstel.' }).waitFor();
  assert.equal(await warningOf('meer_in_de_mist'), null);
  await attention(1);

  // Changing the name counts as having looked, and stays so over a reload.
  await (await rowNamed('grijze_vlakken')).locator('.row-name').fill('mijn_schets');
  await attention(0);
  await page.reload();
  await page.locator('#screen-review').waitFor();
  await attention(0);
  assert.equal(await warningOf('mijn_schets'), null);
  assert.deepEqual(problems, []);
});
