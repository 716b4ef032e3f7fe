// The review's grid view through the real program: real photographs grouped under their
// categories with their counts and marks, several chosen by mouse and by keyboard and given
// another category, the ticks and the choice kept over a switch of views, and the confirmation
// filing each photo in the folder of the category it was given. With hundreds of photos only
// the tiles near the view exist and fetch their thumbnails.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeCall, launchBrowser, cleanUpAfter, outputDir } from './support/harness.mjs';
import { axeFindings, lookAt } from './support/look.mjs';
import { makeWorld, signedUpWithInbox } from './support/program.mjs';

const SKIMAGE = '/usr/lib/python3/dist-packages/skimage/data';
const MATE = '/usr/share/backgrounds/mate/nature';
// Real photographs from Debian's packages, each with the answer the scripted backend gives it.
const PHOTOS = [
  [`${SKIMAGE}/astronaut.png`, 'Familie', 'astronaut_voor_de_vlag'],
  [`${SKIMAGE}/chelsea.png`, 'Familie', 'kat_kijkt_opzij'],
  [`${MATE}/LadyBird.jpg`, 'Natuur', 'lieveheersbeestje_op_een_blad'],
  [`${MATE}/FreshFlower.jpg`, 'Natuur', 'witte_bloem'],
  [`${MATE}/YellowFlower.jpg`, 'Natuur', 'gele_bloem'],
  [`${MATE}/GreenMeadow.jpg`, 'Natuur', 'groene_weide'],
  [`${MATE}/Dune.jpg`, 'Natuur', 'duinen_in_de_zon'],
  [`${MATE}/Storm.jpg`, 'Natuur', 'onweer_boven_zee', 0.1],
  [`${SKIMAGE}/coffee.png`, 'Feest', 'koffie_op_tafel'],
  [`${SKIMAGE}/rocket.jpg`, 'Feest', 'raket_bij_de_lancering'],
  [`${SKIMAGE}/motorcycle_left.png`, 'Overig', 'motor_in_de_werkplaats'],
];
const inboxName = (i, source) => `IMG_${1001 + i}${path.extname(source).toLowerCase()}`;
const LOOK_SIZES = [[1200, 820], [1400, 900]];

// A world with photos in an inbox, the local backend answering from the table `script` makes of
// the photos' upload digests (learnt first when `probe`), the program, a signed-up user and the
// review of one analysis.
async function start(t, name, fill, script, { probe = false } = {}) {
  const world = makeWorld(name);
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  fs.mkdirSync(inbox, { recursive: true });
  fill(inbox);
  const browser = await launchBrowser();
  const session = { browser, world };
  cleanUpAfter(t, { browser, world, program: { stop: () => session.program?.stop() }, backend: { stop: () => session.backend?.stop() } });
  const run = async (table) => {
    const opened = await signedUpWithInbox(browser, world, { table, inbox, email: `${name}@example.nl` });
    Object.assign(session, opened);
    await opened.page.click('#start-analyze');
    return opened;
  };
  const digests = {};
  if (probe) {
    // The backend sees the program's upload image, not the file. A first run without answers
    // has it name each image's digest, which the program logs beside the photo's name.
    const { page } = await run({});
    await page.locator('#analyze-message', { hasText: 'Geen enkele foto' }).waitFor();
    for (const [message] of await bridgeCall(page, 'get_log')) {
      const found = /^Fout bij (.+?): .*\(sha256 ([0-9a-f]{64})\)$/.exec(message);
      if (found) digests[found[1]] = found[2];
    }
    assert.deepEqual(Object.keys(digests).sort(), fs.readdirSync(inbox).sort(), 'every photo named its upload digest');
    await page.context().close();
    await session.program.stop();
    await session.backend.stop();
    fs.rmSync(path.join(world.root, 'backend-data'), { recursive: true, force: true });
    fs.rmSync(world.appdata, { recursive: true, force: true });
  }
  const { page, problems } = await run(script(digests));
  await page.locator('#screen-review').waitFor();
  return { page, problems, inbox };
}

const tiles = (page) => page.locator('#review-grid .grid-tile');
const tileOf = (page, filename) => tiles(page).filter({ has: page.locator(`.grid-original .mid-cut[title="${filename}"]`) });

// Every group drawn: its heading, count and the photos under it, as shown.
const groupsShown = (page) => page.$$eval('#review-grid .grid-group', (groups) => groups.map((group) => ({
  category: group.querySelector('.grid-heading-name').textContent,
  count: group.querySelector('.grid-count').textContent,
  photos: [...group.querySelectorAll('.grid-tile')].map((tile) => tile.querySelector('.grid-original .mid-cut').title),
  names: [...group.querySelectorAll('.grid-tile')].map((tile) => tile.querySelector('.grid-name .mid-cut').title),
})));
const chosenShown = (page) => page.$$eval('#review-grid .grid-tile[aria-selected="true"]',
  (chosen) => chosen.map((tile) => tile.querySelector('.grid-original .mid-cut').title).sort());
const focusedPhoto = (page) => page.evaluate(() => document.activeElement?.closest('.grid-tile')?.querySelector('.grid-original .mid-cut')?.title ?? null);

test('grid: photos by category, several re-filed by mouse and keyboard, then confirmed', async (t) => {
  const names = PHOTOS.map(([source], i) => inboxName(i, source));
  const { page, problems, inbox } = await start(t, 'grid', (inbox) => {
    PHOTOS.forEach(([source], i) => fs.copyFileSync(source, path.join(inbox, names[i])));
  }, (digests) => ({
    by_sha256: Object.fromEntries(PHOTOS.map(([, category, name, confidence], i) => [digests[names[i]], {
      output: `Categorie: ${category} | Naam: ${name}`, tokens_used: 1, ...(confidence === undefined ? {} : { confidence }),
    }])),
  }), { probe: true });
  // Tall enough that every group of these few photos is drawn.
  await page.setViewportSize({ width: 1280, height: 1600 });
  const [astronaut, cat, , , , , , storm, , , motorbike] = names;
  const byCategory = (category) => names.filter((_, i) => PHOTOS[i][1] === category).sort();

  // A tick taken off in the list shows in the grid: the ticks are the review's, not a view's.
  await page.locator('#review-list li.review-item').filter({ has: page.locator(`.review-filename[title="${motorbike}"]`) })
    .locator('.row-move').uncheck();
  await page.click('#review-view-grid');
  await page.locator('#review-grid .grid-tile').first().waitFor();
  assert.equal(await page.locator('#review-list').isHidden(), true);
  assert.equal(await page.getAttribute('#review-view-grid', 'aria-pressed'), 'true');

  // In the order of the categories list; Vakantie has no photos and no heading.
  const groups = await groupsShown(page);
  assert.deepEqual(groups.map(({ category, count, photos }) => [category, count, [...photos].sort()]), [
    ['Familie', "2 foto's", byCategory('Familie')],
    ['Natuur', "6 foto's", byCategory('Natuur')],
    ['Feest', "2 foto's", byCategory('Feest')],
    ['Overig', '1 foto', byCategory('Overig')],
  ]);
  assert.equal(await tileOf(page, storm).locator('.grid-mark').textContent(), 'onzeker voorstel');
  assert.equal(await tileOf(page, motorbike).locator('.grid-flag').isVisible(), true);
  assert.equal(await tileOf(page, astronaut).locator('.grid-flag').isVisible(), false);
  assert.deepEqual(await axeFindings(page), [], 'axe with nothing chosen');
  // The attention filter holds in the grid too: only the uncertain photo.
  await page.click('#review-filter-attention');
  await page.waitForFunction(() => document.querySelectorAll('#review-grid .grid-tile').length === 1);
  assert.deepEqual((await groupsShown(page)).map(({ category, photos }) => [category, photos]), [['Natuur', [storm]]]);
  await page.click('#review-filter-all');
  await page.waitForFunction((n) => document.querySelectorAll('#review-grid .grid-tile').length === n, PHOTOS.length);
  // Every thumbnail drawn from the photo itself.
  await page.waitForFunction((n) => {
    const images = [...document.querySelectorAll('#review-grid .grid-thumb img')];
    return images.length === n && images.every((img) => img.complete && img.naturalWidth > 0);
  }, PHOTOS.length);
  // Sharp: each photo, all larger than a tile, is drawn at its thumbnail's size or below, not
  // blown up from the list's 120 pixels.
  const fits = await page.$$eval('#review-grid .grid-thumb img', (images) => images.map((img) => ({
    side: Math.max(img.naturalWidth, img.naturalHeight),
    scale: Math.min(img.clientWidth / img.naturalWidth, img.clientHeight / img.naturalHeight) * devicePixelRatio,
  })));
  assert.deepEqual(fits.filter(({ scale }) => scale > 1), [], 'no tile enlarges its thumbnail');
  assert.deepEqual([...new Set(fits.map(({ side }) => side))], [240]);

  // Mouse: a click, a Shift-click two further, a Ctrl-click past a gap.
  const nature = groups.find((g) => g.category === 'Natuur').photos;
  await tileOf(page, nature[0]).click();
  await tileOf(page, nature[2]).click({ modifiers: ['Shift'] });
  await tileOf(page, nature[4]).click({ modifiers: ['Control'] });
  assert.deepEqual(await chosenShown(page), [nature[0], nature[1], nature[2], nature[4]].sort());
  await page.locator('#grid-chosen', { hasText: "4 foto's gekozen" }).waitFor();
  await lookAt(page, 'g-review-grid', { sizes: LOOK_SIZES, fullPage: false });

  await page.selectOption('#grid-category', 'Vakantie');
  await page.click('#grid-apply');
  await page.locator('#review-message', { hasText: "4 foto's staan nu onder Vakantie." }).waitFor();
  const moved = await groupsShown(page);
  assert.deepEqual(moved.map(({ category, count }) => [category, count]),
    [['Familie', "2 foto's"], ['Vakantie', "4 foto's"], ['Natuur', "2 foto's"], ['Feest', "2 foto's"], ['Overig', '1 foto']]);
  // The uncertain mark goes with a change by the person, as in the list.
  const stormMoved = [nature[0], nature[1], nature[2], nature[4]].includes(storm);
  assert.equal(await tileOf(page, storm).locator('.grid-mark').isVisible(), !stormMoved);

  // Keyboard: Escape drops the choice; Shift+arrow extends it, a plain arrow only moves (down
  // into the next group, same column), Space adds the tile it is on.
  const familie = moved[0].photos;
  const vakantie = moved[1].photos;
  await tileOf(page, familie[0]).focus();
  await page.keyboard.press('Escape');
  assert.deepEqual(await chosenShown(page), []);
  await page.keyboard.press('Space');
  await page.keyboard.press('Shift+ArrowRight');
  assert.deepEqual(await chosenShown(page), [...familie].sort());
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedPhoto(page), vakantie[1]);
  assert.deepEqual(await chosenShown(page), [...familie].sort(), 'a plain arrow leaves the choice');
  await page.keyboard.press('Space');
  const keyed = [...familie, vakantie[1]].sort();
  assert.deepEqual(await chosenShown(page), keyed);
  // The keyboard's tile as it looks, and further down the one without a tick.
  await lookAt(page, 'g-review-grid-keyboard', { sizes: LOOK_SIZES, fullPage: false });
  await tileOf(page, motorbike).scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(outputDir, 'g-review-grid-unticked.png') });
  await page.selectOption('#grid-category', 'Feest');
  await page.click('#grid-apply');
  await page.locator('#review-message', { hasText: "3 foto's staan nu onder Feest." }).waitFor();

  // The list shows the grid's edits; back in the grid the choice is as it was.
  await page.click('#review-view-list');
  const listRow = (filename) => page.locator('#review-list li.review-item').filter({ has: page.locator(`.review-filename[title="${filename}"]`) });
  // The list keeps its own 120-pixel thumbnails.
  const listSides = await page.waitForFunction(() => {
    const images = [...document.querySelectorAll('#review-list .thumb img')];
    return images.length > 0 && images.every((img) => img.complete && img.naturalWidth > 0)
      && images.map((img) => Math.max(img.naturalWidth, img.naturalHeight));
  });
  assert.deepEqual([...new Set(await listSides.jsonValue())], [120]);
  assert.equal(await listRow(cat).locator('.row-category').inputValue(), 'Feest');
  assert.equal(await listRow(vakantie[0]).locator('.row-category').inputValue(), 'Vakantie');
  assert.equal(await listRow(motorbike).locator('.row-move').isChecked(), false);
  await page.click('#review-view-grid');
  await page.locator('#review-grid .grid-tile').first().waitFor();
  assert.deepEqual(await chosenShown(page), keyed);
  // Ticks for the chosen photos, counted in the summary.
  const ticked = (n) => page.locator('#review-summary', { hasText: new RegExp(`· ${n} aangevinkt`) }).waitFor();
  await tileOf(page, motorbike).click({ modifiers: ['Control'] });
  await page.click('#grid-check');
  await ticked(11);
  assert.equal(await tileOf(page, motorbike).locator('.grid-flag').isVisible(), false);
  await page.click('#grid-uncheck');
  await ticked(7);
  await tileOf(page, motorbike).click({ modifiers: ['Control'] });
  await page.click('#grid-check');
  await ticked(10);
  assert.equal(await tileOf(page, motorbike).locator('.grid-flag').isVisible(), true);

  // Enter on a tile opens its row in the list, the name field under the keyboard.
  await tileOf(page, cat).focus();
  await page.keyboard.press('Enter');
  await page.locator('#review-list').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `Nieuwe naam van ${cat}`);
  await page.click('#review-view-grid');
  await tiles(page).first().waitFor();

  const final = await groupsShown(page);
  assert.deepEqual(final.map(({ category, count }) => [category, count]),
    [['Vakantie', "3 foto's"], ['Natuur', "2 foto's"], ['Feest', "5 foto's"], ['Overig', '1 foto']], 'Familie is empty and gone');
  await page.click('#review-confirm');
  await page.locator('#analyze-message', { hasText: /^Klaar! 10 foto's verwerkt/ }).waitFor();
  // Each photo in the folder of the category it was given, under the name the grid showed; the
  // one without a tick stays in the inbox.
  for (const { category, names: shown, photos } of final) {
    const folder = path.join(path.dirname(inbox), category);
    const expected = shown.filter((_, i) => photos[i] !== motorbike).sort();
    assert.deepEqual(fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [], expected, category);
  }
  assert.deepEqual(fs.readdirSync(inbox), [motorbike]);
  assert.deepEqual(problems, []);
});

test('grid: with hundreds of photos only the tiles near the view are drawn and fetched', async (t) => {
  const COUNT = 400;
  const { page, problems } = await start(t, 'grid-many', (inbox) => {
    const first = path.join(inbox, 'foto_000.jpg');
    execFileSync('convert', ['-size', '160x120', 'gradient:#2d6a4f-#b7e4c7', first]);
    for (let i = 1; i < COUNT; i += 1) fs.copyFileSync(first, path.join(inbox, `foto_${String(i).padStart(3, '0')}.jpg`));
  }, () => ({
    sequence: [
      { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
      { output: 'Categorie: Feest | Naam: taart', tokens_used: 1 },
    ],
  }));
  const asked = new Set();
  const sides = new Set();
  page.on('request', (request) => {
    const body = request.postData();
    if (!body?.includes('"get_thumbnail"')) return;
    const [photo, side] = JSON.parse(body).args;
    asked.add(photo);
    sides.add(side);
  });
  // A screen of twice the density: the tiles ask for a box twice their picture's width.
  const { width, height } = page.viewportSize();
  await (await page.context().newCDPSession(page)).send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 2, mobile: false });
  await page.click('#review-view-grid');
  await tiles(page).first().waitFor();
  const headings = () => page.$$eval('#review-grid .grid-heading', (all) => all.map((e) => e.textContent));
  // Natuur and Feest take turns; the second group lies far below and is not drawn yet.
  assert.deepEqual(await headings(), ["Natuur 200 foto's"]);
  const drawnAtTop = await tiles(page).count();
  assert.ok(drawnAtTop > 12 && drawnAtTop < 100, `${drawnAtTop} tiles drawn at the top`);

  // End jumps to the last photo: it is drawn and has the focus, what lies between is not.
  await tiles(page).first().focus();
  await page.keyboard.press('End');
  const last = page.locator('#review-grid .grid-tile:focus');
  await last.waitFor();
  const { position, size } = await last.evaluate((el) => ({ position: el.getAttribute('aria-posinset'), size: el.getAttribute('aria-setsize') }));
  assert.equal(position, size, 'the last tile of the last group');
  await page.waitForFunction(() => document.querySelector('#review-grid .grid-tile:focus')?.querySelector('img')?.complete);
  assert.deepEqual(await headings(), ["Feest 200 foto's"]);
  const drawnAtEnd = await tiles(page).count();
  assert.ok(drawnAtEnd < 100, `${drawnAtEnd} tiles drawn at the end`);
  assert.ok(asked.size < drawnAtTop + drawnAtEnd, `${asked.size} thumbnails asked for`);
  const tileSide = await tiles(page).first().evaluate((tile) => 2 * Math.max(tile.querySelector('.grid-thumb').clientWidth, 156));
  assert.deepEqual([...sides].filter((side) => side !== 120), [[240, 360, 480].find((side) => side >= tileSide)], `for ${tileSide} device pixels`);
  // Home goes back up to the first; Page Down goes a window's worth of lines and keeps the
  // tile clear of the sticky header and the window's bottom.
  await page.keyboard.press('Home');
  assert.equal(await page.locator('#review-grid .grid-tile:focus').getAttribute('aria-posinset'), '1');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('PageDown');
  const seen = await page.evaluate(() => {
    const tile = document.activeElement.getBoundingClientRect();
    const header = document.querySelector('#screen-review .review-sticky').getBoundingClientRect();
    return { below: tile.top >= header.bottom, above: tile.bottom <= window.innerHeight, at: Number(document.activeElement.getAttribute('aria-posinset')) };
  });
  assert.deepEqual([seen.below, seen.above], [true, true]);
  assert.ok(seen.at > 30, `at tile ${seen.at} after three pages`);
  await page.keyboard.press('Control+a');
  await page.locator('#grid-chosen', { hasText: "400 foto's gekozen" }).waitFor();
  assert.deepEqual(problems, []);
});
