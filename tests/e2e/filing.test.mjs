// The main job through the page: analyse real photos with the local backend's scripted
// classifier, edit the proposals, re-ask one, leave one out, confirm, find the files where the
// page said, undo, and find them back in the inbox.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, screenshot, cleanUpAfter, afterPolls } from './support/harness.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';

// Four analysis answers, then the answers for the two re-asked photos (the table is round-robin).
const SCRIPT = {
  sequence: [
    { output: 'Categorie: Natuur | Naam: bos in de herfst', tokens_used: 1200 },
    { output: 'Categorie: Vakantie | Naam: strand met parasols', tokens_used: 1300 },
    { output: 'Categorie: Familie | Naam: oma bij de taart', tokens_used: 1400 },
    { output: 'Categorie: Natuur | Naam: bergen in de mist', tokens_used: 1500 },
    { output: 'Categorie: Feest | Naam: Taart met kaarsjes!', tokens_used: 999 },
    { ok: false, reason: 'model_error', error: 'het model is stuk' },
  ],
};

function makePhotos(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const photos = [
    ['IMG_0001.jpg', 'gradient:#2d6a4f-#b7e4c7'],
    ['IMG_0002.JPG', 'gradient:#0077b6-#ffd166'],
    ['IMG_0003.png', 'gradient:#e76f51-#f4a261'],
    ['IMG_0004.jpg', 'gradient:#6c757d-#e9ecef'],
  ];
  for (const [name, fill] of photos) {
    execFileSync('convert', ['-size', '640x480', fill, path.join(dir, name)]);
  }
  return photos.map(([name]) => name);
}

const fileExists = (p) => fs.existsSync(p) && fs.statSync(p).isFile();

test('filing: analyse, review, confirm, undo', async (t) => {
  const world = makeWorld('filing');
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  // A credential store keeps the sign-in over the reload at the end.
  const program = await startMirelune(world, { backend, keyring: true });
  cleanUpAfter(t, { browser, program, backend, world });
  const photosRoot = path.join(world.root, 'Fotos');
  const inbox = path.join(photosRoot, 'Inbox');
  const names = makePhotos(inbox);
  const { page, problems } = await openPage(browser, program.url);

  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-name', 'Anna');
  await page.fill('#sign-up-email', 'anna@example.nl');
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row .badge', { hasText: "4 foto's" }).waitFor();

  let items;
  await t.test('the analysis ends in the review list', async () => {
    await page.click('#start-analyze');
    await page.locator('#screen-review').waitFor();
    items = page.locator('#review-list li.review-item');
    assert.equal(await items.count(), 4);
    const shown = await page.locator('#review-list .review-filename').allTextContents();
    assert.deepEqual([...shown].sort(), [...names].sort());
    // Thumbnails arrive lazily as real JPEG images.
    await page.locator('#review-list .thumb img').first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#review-list .thumb img').length === 4);
    const src = await page.locator('#review-list .thumb img').first().getAttribute('src');
    assert.match(src, /^data:image\/jpeg;base64,\/9j\//);
    const options = await items.first().locator('select option').allTextContents();
    assert.deepEqual(options, ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Overig']);
    await screenshot(page, 'c-review');
  });

  // Which photo got which answer depends on the workers' order; the test follows the page.
  const row = (filename) => items.filter({ has: page.locator('.review-filename', { hasText: filename }) });
  const [renamed, recategorised, reasked, left] = ['IMG_0001.jpg', 'IMG_0002.JPG', 'IMG_0003.png', 'IMG_0004.jpg'];

  await t.test('edit, re-ask and leave out', async () => {
    await row(renamed).locator('input[type=text]').fill('');
    await page.locator('#review-confirm[disabled]').waitFor();
    await row(renamed).locator('.review-warning', { hasText: 'Vul een naam in.' }).waitFor();
    await row(renamed).locator('input[type=text]').fill('a/b');
    await row(renamed).locator('.review-warning', { hasText: '"/"' }).waitFor();
    await row(renamed).locator('input[type=text]').fill('Mijn eigen naam');
    assert.equal(await row(renamed).locator('.name-ext').textContent(), '.jpg');
    assert.equal(await page.isEnabled('#review-confirm'), true);

    await row(recategorised).locator('select').selectOption('Overig');

    // Re-asking one photo leaves the move ticks alone.
    await row(reasked).locator('button[aria-label$="opnieuw vragen"]').click();
    await page.locator('#review-message', { hasText: '1 foto kreeg een nieuw voorstel' }).waitFor();
    assert.equal(await row(reasked).locator('input[type=text]').inputValue(), 'Taart_met_kaarsjes');
    assert.equal(await row(reasked).locator('.name-ext').textContent(), '.png');
    assert.equal(await row(reasked).locator('select').inputValue(), 'Feest');

    // A failed re-ask of one photo speaks of that one photo.
    await row(left).locator('button[aria-label$="opnieuw vragen"]').click();
    await page.locator('#review-message', { hasText: 'Er kwam geen nieuw voorstel. De foto houdt zijn naam. Reden: Classificatie mislukt: het model is stuk.' }).waitFor();

    await page.click('#review-all');
    await row(left).locator('button[aria-label$="uit de lijst halen"]').click();
    assert.equal(await items.count(), 3);
    await page.locator('#review-confirm', { hasText: "Bevestigen (3 foto's)" }).waitFor();
    await screenshot(page, 'c-review-edited');
  });

  let moved;
  await t.test('confirm moves the kept photos where the page said', async () => {
    const expected = {};
    for (const filename of [renamed, recategorised, reasked]) {
      const r = row(filename);
      expected[filename] = {
        category: await r.locator('select').inputValue(),
        name: (await r.locator('input[type=text]').inputValue()) + (await r.locator('.name-ext').textContent()),
      };
    }
    assert.equal(expected[renamed].name, 'Mijn eigen naam.jpg');
    assert.equal(expected[recategorised].category, 'Overig');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/call') && r.postDataJSON()?.method === 'confirm_review');
    await page.click('#review-confirm');
    // Only the kept items, each with every field the analysis gave it.
    const [items] = (await sent).postDataJSON().args;
    assert.deepEqual(items.map((i) => i.filename).sort(), Object.keys(expected).sort());
    for (const item of items) {
      assert.deepEqual(Object.keys(item), ['filename', 'src_path', 'parent_folder', 'category', 'new_name', 'tokens_used']);
      assert.equal(item.src_path, path.join(inbox, item.filename));
      assert.equal(item.parent_folder, photosRoot);
      assert.deepEqual([item.category, item.new_name], [expected[item.filename].category, expected[item.filename].name]);
    }
    await page.locator('#screen-main').waitFor();
    await page.locator('#analyze-message', { hasText: /^Klaar! 3 foto's verwerkt, [\d.]+ tokens gebruikt\.$/ }).waitFor();
    await page.locator('#undo').waitFor();
    assert.equal(await page.locator('#stat-processed').textContent(), '3');
    assert.equal(await page.locator('#progress').isHidden(), true);

    moved = [];
    for (const [filename, { category, name }] of Object.entries(expected)) {
      await page.locator('#log-list .log-entry.is-accent', { hasText: `Verplaatst: ${filename} \u2192 ${category}/${name}` }).waitFor();
      const target = path.join(photosRoot, category, name);
      assert.ok(fileExists(target), `${target} exists`);
      assert.ok(!fileExists(path.join(inbox, filename)), `${filename} left the inbox`);
      moved.push([filename, target]);
    }
    assert.ok(fileExists(path.join(inbox, left)), 'the photo left out stays in the inbox');
    await page.locator('#folder-list li.row .badge', { hasText: '1 foto' }).waitFor();
    await page.locator('#category-list li[data-category="Feest"] .badge', { hasText: '1 foto' }).waitFor();
    await screenshot(page, 'c-summary');
  });

  await t.test('undo puts the photos back', async () => {
    await page.click('#undo');
    await page.locator('#log-list .log-entry.is-success', { hasText: 'Ongedaan gemaakt: 3 bestand(en) teruggeplaatst.' }).waitFor();
    await page.locator('#analyze-message.is-success', { hasText: 'Ongedaan gemaakt: 3 bestand(en) teruggeplaatst.' }).waitFor();
    await page.locator('#undo').waitFor({ state: 'hidden' });
    for (const [filename, target] of moved) {
      assert.ok(fileExists(path.join(inbox, filename)), `${filename} is back`);
      assert.ok(!fileExists(target), `${target} is gone`);
    }
    await page.locator('#folder-list li.row .badge', { hasText: "4 foto's" }).waitFor();
    await screenshot(page, 'c-after-undo');
  });

  await t.test('a reloaded page shows the activity log once', async () => {
    const before = await page.locator('#log-list .log-text').allTextContents();
    await page.reload();
    await page.locator('#screen-main').waitFor();
    await afterPolls(page);
    assert.deepEqual(await page.locator('#log-list .log-text').allTextContents(), before);
  });

  await t.test('a line logged while no page polls shows once after the page returns', async () => {
    await page.goto('about:blank');
    const { origin, hash } = new URL(program.url);
    const answer = await fetch(`${origin}/api/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': hash.slice('#token='.length) },
      body: JSON.stringify({ method: 'undo', args: [] }),
    });
    assert.equal((await answer.json()).ok, true);
    await page.goto(program.url);
    await page.locator('#screen-main').waitFor();
    const line = page.locator('#log-list .log-entry.is-error .log-text', { hasText: 'Kan undo-gegevens niet lezen' });
    await line.waitFor();
    await afterPolls(page);
    assert.equal(await line.count(), 1);
  });

  await t.test('an undo whose journal cannot be read says so on the page', async () => {
    fs.writeFileSync(path.join(world.appdata, 'BeeldSchikker', 'undo.json'), '[{"original": ');
    await page.reload();
    await page.click('#undo');
    const outcome = page.locator('#analyze-message', { hasText: 'Ongedaan maken is niet gelukt. De reden staat in het logboek.' });
    await outcome.waitFor();
    assert.match(await outcome.getAttribute('class'), /\bis-error\b/);
    assert.equal(await page.locator('#undo').isVisible(), true);
  });

  assert.deepEqual(problems, []);
});

test('filing: an analysis cancelled from the page', async (t) => {
  const world = makeWorld('cancel');
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 10 },
    latency_ms: 1500,
  }));
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const inbox = path.join(world.root, 'Inbox');
  const names = makePhotos(inbox);
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-email', 'bram@example.nl');
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row').waitFor();

  await page.click('#start-analyze');
  await page.locator('#progress-label', { hasText: "Foto's analyseren..." }).waitFor();
  assert.equal(await page.isDisabled('#start-analyze'), true);
  await page.click('#cancel-analyze');
  await page.locator('#analyze-message', { hasText: /^Geannuleerd$/ }).waitFor();
  assert.equal(await page.locator('#screen-review').isVisible(), false);
  await page.locator('#start-analyze:not([disabled])').waitFor();
  await screenshot(page, 'c-cancelled');
  for (const name of names) assert.ok(fileExists(path.join(inbox, name)));

  // Abandoning a review moves nothing and says so.
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor();
  await page.click('#review-cancel');
  await page.click('#discard-confirm');
  await page.locator('#screen-main').waitFor();
  await page.locator('#log-list .log-text', { hasText: /^Geannuleerd$/ }).waitFor();
  for (const name of names) assert.ok(fileExists(path.join(inbox, name)));
  assert.equal(await page.locator('#undo').isVisible(), false);
  assert.deepEqual(problems, []);
});
