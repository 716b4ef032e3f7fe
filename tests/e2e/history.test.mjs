// The history screen: three batches filed, the first one's photos put back one by one with the
// keyboard, the second as a whole, the third left alone; the disk matches what the page shows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeCall, launchBrowser, openPage, cleanUpAfter } from './support/harness.mjs';
import { focused, lookAt } from './support/look.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';

// Batch n files these photos into its category.
const BATCHES = [
  { category: 'Natuur', names: ['bos_1.jpg', 'bos_2.jpg'] },
  { category: 'Feest', names: ['taart_1.jpg', 'taart_2.jpg', 'taart_3.jpg'] },
  { category: 'Familie', names: ['oma_1.jpg', 'oma_2.jpg', 'oma_3.jpg', 'oma_4.jpg'] },
];
const fileExists = (p) => fs.existsSync(p) && fs.statSync(p).isFile();

test('history: undo an older batch photo by photo, another whole, the last one stays', async (t) => {
  const world = makeWorld('history');
  const browser = await launchBrowser();
  const backend = await startBackend(world);
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const photosRoot = path.join(world.root, 'Fotos');
  const inbox = path.join(photosRoot, 'Inbox');
  fs.mkdirSync(inbox, { recursive: true });
  const colours = ['#2d6a4f', '#e76f51', '#0077b6', '#ffd166'];
  BATCHES.flatMap((b) => b.names).forEach((name, i) => {
    execFileSync('convert', ['-size', '96x64', `xc:${colours[i % colours.length]}`, path.join(inbox, name)]);
  });
  const filed = (category, name) => path.join(photosRoot, category, `gesorteerd_${name}`);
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
  await page.locator('#folder-list .badge', { hasText: "9 foto's" }).waitFor();

  // Three batches, confirmed as the review screen confirms them.
  for (const [n, batch] of BATCHES.entries()) {
    const items = batch.names.map((name) => ({
      filename: name,
      src_path: path.join(inbox, name),
      parent_folder: photosRoot,
      category: batch.category,
      new_name: `gesorteerd_${name}`,
      tokens_used: 0,
    }));
    await bridgeCall(page, 'confirm_review', items);
    await page.locator('#analyze-message', { hasText: `Klaar! ${batch.names.length} foto's verwerkt` }).waitFor();
    for (const name of batch.names) assert.ok(fileExists(filed(batch.category, name)), `batch ${n + 1}: ${name}`);
  }

  const rows = page.locator('#history-batches .history-batch-open');
  await t.test('the list: newest first, with counts, folders and what is still in place', async () => {
    await page.click('#open-history');
    await page.locator('#screen-history').waitFor();
    assert.equal(await focused(page), '#history-title');
    await rows.nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    assert.match(await rows.nth(0).innerText(), /4 foto's[\s\S]*naar Familie[\s\S]*staan nog op hun plek/);
    assert.match(await rows.nth(2).innerText(), /2 foto's[\s\S]*naar Natuur/);
    await lookAt(page, 'history-list');
  });

  await t.test('the first batch photo by photo, with the keyboard', async () => {
    await rows.nth(2).focus();
    await page.keyboard.press('Enter');
    await page.locator('#history-batch').waitFor();
    assert.equal(await focused(page), '#history-batch-title');
    const moves = page.locator('#history-moves li');
    assert.equal(await moves.count(), 2);
    await page.locator('#history-moves .thumb img').first().waitFor();
    const first = (await moves.first().innerText()).replace(/\s+/g, '');
    assert.ok(first.includes(`Toen:${path.join(inbox, 'bos_1.jpg')}`), first);
    assert.ok(first.includes(`Daarna:${filed('Natuur', 'bos_1.jpg')}`), first);
    await lookAt(page, 'history-batch');

    await page.locator('#history-undo-0').focus();
    await page.keyboard.press('Enter');
    await page.locator('#history-message', { hasText: '1 foto teruggezet.' }).waitFor();
    // The row now says so, and the keyboard is on the next photo's button.
    await page.locator('#history-moves li.is-undone').first().waitFor();
    assert.equal(await focused(page), '#history-undo-1');
    await page.keyboard.press('Enter');
    await page.locator('#history-moves li.is-undone >> nth=1').waitFor();
    assert.equal(await page.locator('#history-moves li.is-in_place').count(), 0);
    assert.equal(await page.isDisabled('#history-undo-all'), true);
    for (const name of BATCHES[0].names) {
      assert.ok(fileExists(path.join(inbox, name)), name);
      assert.ok(!fileExists(filed('Natuur', name)), name);
    }
  });

  await t.test('the second batch whole, a taken name told and left alone', async () => {
    // Someone put a new photo under one of the old names in the meantime.
    fs.writeFileSync(path.join(inbox, 'taart_3.jpg'), 'een andere foto');
    await page.click('#history-batch-back');
    await rows.nth(1).click();
    await page.locator('#history-batch-title').waitFor();
    await page.locator('#history-moves li >> nth=2').waitFor();
    await page.click('#history-undo-all');
    await page.locator('#history-message', { hasText: "2 foto's teruggezet, 1 niet:" }).waitFor();
    assert.match(await page.locator('#history-message').innerText(), /taart_3\.jpg: de oorspronkelijke naam is bezet/);
    await lookAt(page, 'history-partly-undone');
    assert.equal(fs.readFileSync(path.join(inbox, 'taart_3.jpg'), 'utf8'), 'een andere foto');
    assert.ok(fileExists(filed('Feest', 'taart_3.jpg')));
  });

  await t.test('the disk matches the history', async () => {
    const history = await bridgeCall(page, 'get_history');
    assert.deepEqual(history.map((b) => [b.count, b.in_place, b.undone]), [[4, 4, 0], [3, 1, 2], [2, 0, 2]]);
    for (const batch of history) {
      const [detail] = await bridgeCall(page, 'get_history', batch.id);
      for (const move of detail.moves) {
        if (move.state === 'undone') assert.ok(fileExists(move.original) && !fileExists(move.new), move.original);
        else assert.ok(move.state === 'in_place' && fileExists(move.new), move.new);
      }
    }
    for (const name of BATCHES[2].names) assert.ok(fileExists(filed('Familie', name)), name);
    // Back on the main screen the last batch can still be undone as before.
    await page.keyboard.press('Escape');
    await page.locator('#history-list-card').waitFor();
    await page.click('#history-back');
    await page.locator('#undo:not([hidden])').waitFor();
    assert.deepEqual(problems, []);
  });
});
