// The page with 500 photos in a 900 × 680 window: a reload in the middle of the analysis, the
// review opening at its top with its header in view, names readable to their end, the
// attention filter, re-asking a chosen set and stopping a long re-ask, the review kept over a
// reload (and dropped when the disk changed), folder buttons, counts after a return to the
// window, and the figures after an undo.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, cleanUpAfter, outputDir, callsAnswered } from './support/harness.mjs';
import { lookAt, tabTo } from './support/look.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';
import { everyRow, reachRow } from './support/review-list.mjs';

const PHOTOS = 500;
const longName = (i) => `Vakantie_Zuid-Frankrijk_strand_bij_zonsondergang_${String(i).padStart(3, '0')}.jpg`;

function makeInbox(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, longName(0));
  execFileSync('convert', ['-size', '48x32', 'gradient:#2d6a4f-#b7e4c7', first]);
  for (let i = 1; i < count; i += 1) fs.copyFileSync(first, path.join(dir, longName(i)));
}

test('scale: 500 photos at 900 × 680', async (t) => {
  const world = makeWorld('scale');
  const scriptFile = path.join(world.root, 'script.json');
  // Slow enough per photo that a reload lands in the middle of the run.
  fs.writeFileSync(scriptFile, JSON.stringify({
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 10 },
    latency_ms: 40,
  }));
  const photosRoot = path.join(world.root, 'Fotos');
  const inbox = path.join(photosRoot, 'Inbox');
  makeInbox(inbox, PHOTOS);
  // Two photos that an earlier run filed are skipped, and counted in the review summary.
  fs.copyFileSync(path.join(inbox, longName(0)), path.join(inbox, 'eerder_1.jpg'));
  fs.copyFileSync(path.join(inbox, longName(0)), path.join(inbox, 'eerder_2.jpg'));
  fs.mkdirSync(path.join(world.root, 'app'), { recursive: true });
  fs.writeFileSync(path.join(world.root, 'app', 'processed.json'), JSON.stringify(['eerder_1.jpg', 'eerder_2.jpg']));
  const opened = path.join(world.root, 'opened.txt');

  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend, keyring: true, env: { MIRELUNE_OPENED_FOLDERS: opened } });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.setViewportSize({ width: 900, height: 680 });

  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-name', 'Anna de Vries');
  await page.fill('#sign-up-email', 'anna@example.nl');
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  await page.locator('#account-name', { hasText: 'Anna de Vries' }).waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list .badge', { hasText: "502 foto's" }).waitFor();

  let thumbnailsAsked = 0;
  page.on('request', (request) => {
    if (request.postData()?.includes('"get_thumbnail"')) thumbnailsAsked += 1;
  });
  const items = page.locator('#review-list li.review-item');
  const row = (i) => reachRow(page, longName(i));
  // Only the rows in view and a little ahead are in the page; scrolling to the end passes every
  // one of them.
  const scrollAll = async () => {
    const names = await everyRow(page, (lis) => lis.map((li) => li.querySelector('.review-filename').title));
    assert.deepEqual([...names].sort(), Array.from({ length: PHOTOS }, (_, i) => longName(i)));
    assert.ok(await items.count() < PHOTOS / 10, `${await items.count()} rows in the page`);
  };

  await t.test('a reload mid-run shows the run under way, and the review opens at its top', async () => {
    await page.click('#start-analyze');
    await page.locator('#progress-label', { hasText: /^\d+\/502 geanalyseerd/ }).waitFor();
    await page.reload();
    await page.locator('#screen-main').waitFor();
    // Only the progress events' phase tells the reloaded page that an analysis runs.
    await page.locator('#start-analyze[disabled]', { hasText: 'Bezig met analyseren' }).waitFor();
    assert.equal(await page.isEnabled('#cancel-analyze'), true);
    // A time estimate once a few photos have been done since the page came back.
    await page.locator('#progress-label', { hasText: /^\d+\/502 geanalyseerd · nog ongeveer \d+ (s|minuut|minuten)$/ }).waitFor();
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.locator('#screen-review').waitFor({ timeout: 60000 });
    const drawnAtFirst = await items.count();
    assert.ok(drawnAtFirst > 0 && drawnAtFirst < PHOTOS, `${drawnAtFirst} of ${PHOTOS} rows drawn at once`);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'review-title');
    await page.locator('#review-summary', { hasText: "500 foto's geanalyseerd · 500 aangevinkt · 2 foto's overgeslagen (al verwerkt)" }).waitFor();
    // Ticking works on every row, drawn or not.
    await page.click('#review-none');
    await page.locator('#review-summary', { hasText: "500 foto's geanalyseerd · 0 aangevinkt" }).waitFor();
    await page.click('#review-all');
    await page.locator('#review-summary', { hasText: "500 foto's geanalyseerd · 500 aangevinkt" }).waitFor();
    // Thumbnails for the rows in the page only: those in view and a little ahead.
    await page.locator('#review-list li.review-item .thumb img').first().waitFor();
    assert.ok(thumbnailsAsked > 0 && thumbnailsAsked <= drawnAtFirst, `${thumbnailsAsked} thumbnails asked for`);
  });

  await t.test('header in view at the end of the list; names readable to their end', async () => {
    await scrollAll();
    await items.last().scrollIntoViewIfNeeded();
    const box = await page.locator('#review-confirm').boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 680, `confirm at ${JSON.stringify(box)}`);
    const cut = await page.evaluate(() => [...document.querySelectorAll('#review-list li.review-item')].slice(0, 40).flatMap((li) => {
      const out = [];
      const name = li.querySelector('.review-filename');
      const end = name.querySelector('.mid-end').getBoundingClientRect();
      if (end.right > name.getBoundingClientRect().right + 0.5 || end.width === 0) out.push(`end of ${name.title}`);
      const input = li.querySelector('.row-name');
      if (input.scrollWidth > input.clientWidth) out.push(`name ${input.value}`);
      return out;
    }));
    assert.deepEqual(cut, []);
  });

  await t.test('the attention filter and a re-ask of the rows it shows', async () => {
    for (const i of [10, 11, 12]) await (await row(i)).locator('.row-name').fill('zelfde');
    // Halfway down, what is in view stays put while those rows far above lose their warning
    // line (unticked rows clash with none) and get it back.
    const topRow = () => page.evaluate(() => {
      const covered = document.querySelector('#screen-review .review-sticky').getBoundingClientRect().bottom;
      const li = [...document.querySelectorAll('#review-list li.review-item')].find((item) => item.getBoundingClientRect().bottom > covered);
      return { at: li.getAttribute('aria-posinset'), top: Math.round(li.getBoundingClientRect().top) };
    });
    // The list follows the scroll when the page tells it, with the next frame.
    await page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight / 2);
      return new Promise((resolve) => requestAnimationFrame(() => resolve()));
    });
    const halfway = await topRow();
    // Within a pixel: scroll positions are whole pixels, heights not. The warning lines are some
    // 50 px.
    const stayed = (now) => assert.ok(now.at === halfway.at && Math.abs(now.top - halfway.top) <= 1, `${JSON.stringify(now)} after ${JSON.stringify(halfway)}`);
    await page.click('#review-none');
    await page.locator('#review-filter-attention', { hasText: 'Aandacht nodig (0)' }).waitFor();
    stayed(await topRow());
    await page.click('#review-all');
    await page.locator('#review-filter-attention', { hasText: 'Aandacht nodig (3)' }).waitFor();
    stayed(await topRow());
    await page.locator('#review-filter-attention', { hasText: 'Aandacht nodig (3)' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('#review-list li.review-item')].filter((li) => !li.hidden).length === 3);
    assert.equal(await (await row(10)).locator('.review-warning').textContent(),
      'Deze naam komt in deze map vaker voor; alleen de eerste foto wordt dan verplaatst.');
    await page.locator('#review-reask', { hasText: 'Deze 3 opnieuw vragen' }).click();
    await page.locator('#review-message', { hasText: "3 foto's kregen een nieuw voorstel." }).waitFor();
    // The ticks were left alone and the clash is gone.
    assert.equal(await page.locator('#review-filter-attention').textContent(), 'Aandacht nodig (0)');
    assert.match(await (await row(10)).locator('.row-name').inputValue(), /^bos_/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'review-reask');
    await page.click('#review-filter-all');
  });

  await t.test('a long re-ask shows its count and bar, leaves the rest usable, and stops', async () => {
    await page.click('#review-reask');
    await page.locator('#reask-label', { hasText: /^Opnieuw vragen: [2-9]\d* van 500$/ }).waitFor();
    assert.equal(await page.getAttribute('#reask-bar', 'aria-valuemax'), '500');
    fs.mkdirSync(outputDir, { recursive: true });
    await page.screenshot({ path: path.join(outputDir, 'f-reask-progress-900-light.png') });
    assert.equal(await page.isDisabled('#review-confirm'), true);
    // A row far down, not yet asked, can still be edited and unticked.
    await (await row(499)).locator('.row-name').fill('laatste_eigen_naam');
    await (await row(499)).locator('.row-move').uncheck();
    await page.click('#reask-stop');
    await page.locator('#review-message', { hasText: /Gestopt: \d+ foto's niet opnieuw gevraagd\./ }).waitFor();
    assert.equal(await page.locator('#reask-progress').isHidden(), true);
    assert.equal(await (await row(499)).locator('.row-name').inputValue(), 'laatste_eigen_naam');
    await page.locator('#review-confirm:not([disabled])', { hasText: "Bevestigen (499 foto's)" }).waitFor();
  });

  await t.test('the keyboard walks the list; the row being typed in stays while the list scrolls', async () => {
    const focusedRow = () => page.evaluate(() => {
      const el = document.activeElement;
      const li = el?.closest('#review-list li.review-item');
      const box = el?.getBoundingClientRect();
      // In view means below the header and toolbar that stay over the list.
      const covered = document.querySelector('#screen-review .review-sticky').getBoundingClientRect().bottom;
      return li && {
        at: Number(li.getAttribute('aria-posinset')), of: li.getAttribute('aria-setsize'), field: el.className,
        value: el.value, inView: box.top >= covered && box.bottom <= window.innerHeight, drawn: li.parentNode.querySelectorAll('li.review-item').length,
      };
    });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.focus('#review-title');
    await tabTo(page, '#review-list .row-name');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('eigen_naam');
    // Far past the window: the row stays in the page with the focus and what was typed.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.locator(`#review-list .review-filename[title="${longName(499)}"]`).waitFor();
    assert.deepEqual(await focusedRow(), { at: 1, of: String(PHOTOS), field: 'row-name', value: 'eigen_naam', inView: false, drawn: await items.count() });
    await page.keyboard.type('_2');
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.equal((await focusedRow()).value, 'eigen_naam_2');
    // Tab through thirty rows (five stops each): each focused field is scrolled into view, with
    // the rows after it drawn, and the page never holds more than a window of rows.
    for (let i = 0; i < 150; i += 1) await page.keyboard.press('Tab');
    const down = await focusedRow();
    assert.ok(down && down.at === 31 && down.field === 'row-name' && down.inView && down.drawn < 40, JSON.stringify(down));
    for (let i = 0; i < 100; i += 1) await page.keyboard.press('Shift+Tab');
    const up = await focusedRow();
    assert.ok(up && up.at === 11 && up.field === 'row-name' && up.inView, JSON.stringify(up));
  });

  await t.test('axe on a 500-row review, light and dark', async () => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await lookAt(page, 'f-review-500', { fullPage: false });
  });

  await t.test('a reload keeps the review and its edits; a changed disk drops it', async () => {
    await page.reload();
    await page.locator('#screen-review').waitFor();
    await page.locator('#review-message', { hasText: 'Je controle is teruggezet' }).waitFor();
    await scrollAll();
    assert.equal(await (await row(499)).locator('.row-name').inputValue(), 'laatste_eigen_naam');
    assert.equal(await (await row(499)).locator('.row-move').isChecked(), false);

    fs.rmSync(path.join(inbox, longName(5)));
    await page.reload();
    await page.locator('#screen-main').waitFor();
    await page.locator('#analyze-message', { hasText: 'De bewaarde controle is vervallen' }).waitFor();
    assert.equal(await page.locator('#screen-review').isVisible(), false);
  });

  await t.test('confirm; a long log does not stretch the page; folders open in the file manager', async () => {
    const heightBefore = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.click('#start-analyze');
    await page.locator('#screen-review').waitFor({ timeout: 60000 });
    await page.click('#review-confirm');
    await page.locator('#screen-main').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'analyze-title');
    await page.locator('#analyze-message', { hasText: /^Klaar! 499 foto's verwerkt/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#log-list .log-entry').count() > 499, true);
    // The log scrolls inside its card; 500 lines more must not lengthen the page.
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height <= heightBefore + 150, `document ${height} px tall, ${heightBefore} px before`);
    await lookAt(page, 'f-main-after-500');

    await page.reload();
    await page.locator('#screen-main').waitFor();
    const bothOpened = callsAnswered(page, 'open_folder', 2);
    await page.click('#open-destination');
    await page.locator('#category-list li[data-category="Natuur"] button', { hasText: 'Openen' }).click();
    await bothOpened;
    assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), [photosRoot, path.join(photosRoot, 'Natuur')]);
  });

  await t.test('counts follow the disk when the window regains focus; undo shows in the figures', async () => {
    fs.copyFileSync(path.join(photosRoot, 'Natuur', fs.readdirSync(path.join(photosRoot, 'Natuur'))[0]), path.join(inbox, 'nieuw.jpg'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('#folder-list .badge', { hasText: "3 foto's" }).waitFor();
    await page.click('#undo');
    await page.locator('#log-list .log-entry.is-success', { hasText: 'Ongedaan gemaakt: 499 bestand(en) teruggeplaatst.' }).waitFor({ timeout: 60000 });
    await page.locator('#stat-processed-label', { hasText: "foto's verwerkt, daarna ongedaan gemaakt" }).waitFor();
    assert.equal(await page.locator('#outcome-actions').isHidden(), true);
  });

  assert.deepEqual(problems, []);
});
