// The whole job by keyboard alone: sign up, add a folder through the scripted chooser, analyse,
// edit, re-ask, confirm, undo. Every screen on the way is checked with axe in light and dark
// and photographed at 900 × 680 and 1400 × 900 in both themes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, cleanUpAfter } from './support/harness.mjs';
import { focused, lookAt, tabTo } from './support/look.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';

function makePhotos(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const fills = ['gradient:#2d6a4f-#b7e4c7', 'gradient:#0077b6-#ffd166', 'gradient:#e76f51-#f4a261'];
  fills.forEach((fill, i) => execFileSync('convert', ['-size', '320x240', fill, path.join(dir, `IMG_000${i + 1}.jpg`)]));
}

const activeFocusKey = (page) => page.evaluate(() => document.activeElement?.dataset?.focus ?? null);

test('journey: keyboard only, every screen looked at', async (t) => {
  const world = makeWorld('journey');
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({
    sequence: [
      // The analysis is slow enough to look at its progress; the re-ask is quick.
      { output: 'Categorie: Natuur | Naam: bos in de herfst', tokens_used: 100, latency_ms: 2000 },
      { output: 'Categorie: Vakantie | Naam: strand met parasols', tokens_used: 100, latency_ms: 4000 },
      { output: 'Categorie: Familie | Naam: oma bij de taart', tokens_used: 100, latency_ms: 8000 },
      { output: 'Categorie: Feest | Naam: slingers en ballonnen', tokens_used: 100 },
    ],
    latency_ms: 300,
  }));
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  makePhotos(inbox);
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });

  await t.test('a page opened without its key says how to open it', async () => {
    const { origin } = new URL(program.url);
    const { page, context } = await openPage(browser, `${origin}/index.html`);
    await page.locator('#screen-no-token h1', { hasText: 'Open Mirelune via het volledige adres' }).waitFor();
    assert.equal(await page.locator('#banner').isVisible(), false);
    assert.equal(await page.locator('#no-token-example').textContent(), `${origin}/index.html#token=…`);
    await lookAt(page, 'd-no-token');
    await context.close();
  });

  const { page, problems } = await openPage(browser, program.url);
  const keys = (...list) => list.reduce((p, key) => p.then(() => page.keyboard.press(key)), Promise.resolve());

  await t.test('sign-in, reset and sign-up screens; the e-mail form is checked', async () => {
    await page.locator('#form-sign-in').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'sign-in-email');
    await lookAt(page, 'd-sign-in');
    await tabTo(page, '[data-auth-mode="reset"]');
    await keys('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'reset-email');
    await lookAt(page, 'd-reset');
    await tabTo(page, '#form-reset [data-auth-mode="sign-in"]');
    await keys('Enter');
    await tabTo(page, '[data-auth-mode="sign-up"]');
    await keys('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'sign-up-name');
    await page.keyboard.type('Anna de Vries');
    await keys('Tab');
    await page.keyboard.type('anna-at-example');
    await keys('Tab');
    await page.keyboard.type('geheim123');
    await keys('Enter');
    await page.locator('#auth-message', { hasText: 'Dit is geen geldig e-mailadres. Gebruik de vorm naam@voorbeeld.nl.' }).waitFor();
    assert.equal(await focused(page), '#sign-up-email');
    await lookAt(page, 'd-sign-up-error');
    await keys('Control+A');
    await page.keyboard.type('anna@example.nl');
    await keys('Enter');
    await page.locator('#screen-main').waitFor();
    await page.locator('#account-name', { hasText: 'Anna de Vries' }).waitFor();
    assert.equal(await focused(page), '#main-title');
    await lookAt(page, 'd-main-empty');
  });

  await t.test('a folder through the chooser; toggles keep the focus', async () => {
    world.answerFolders(inbox);
    await tabTo(page, '#add-folder');
    await keys('Enter');
    await page.locator('#folder-list .badge', { hasText: "3 foto's" }).waitFor();
    await tabTo(page, `[data-focus="folder:${inbox}:check"]`);
    for (const expected of ['Selecteer minstens één inbox-map', '1 van 1']) {
      await keys('Space');
      await page.locator('#analyze-summary', { hasText: expected }).waitFor();
      assert.equal(await activeFocusKey(page), `folder:${inbox}:check`);
    }
    await tabTo(page, '[data-focus="option:add_exif_date"]');
    for (const on of [true, false]) {
      // The settings answer redraws the options: the switch pressed now is replaced.
      const pressed = await page.$('[data-setting="add_exif_date"]');
      await keys('Space');
      await page.waitForFunction((el) => !el.isConnected, pressed);
      assert.equal(await page.locator('[data-setting="add_exif_date"]').isChecked(), on);
      assert.equal(await activeFocusKey(page), 'option:add_exif_date');
    }
    await lookAt(page, 'd-main-folder');
  });

  await t.test('analyse, edit and re-ask in the review', async () => {
    await tabTo(page, '#start-analyze');
    await keys('Enter');
    await page.locator('#progress-label', { hasText: /geanalyseerd/ }).waitFor();
    await lookAt(page, 'd-analysing');
    await page.locator('#screen-review').waitFor({ timeout: 30000 });
    assert.equal(await focused(page), '#review-title');
    await lookAt(page, 'd-review');
    await tabTo(page, '.row-name');
    await keys('Control+A');
    await page.keyboard.type('a/b');
    await page.locator('.review-warning.is-error', { hasText: '"/"' }).waitFor();
    await lookAt(page, 'd-review-refused-name');
    await keys('Control+A');
    await page.keyboard.type('Mijn eigen naam');
    await tabTo(page, '.icon-reask');
    const label = await focused(page);
    await keys('Enter');
    await page.locator('#review-message', { hasText: '1 foto kreeg een nieuw voorstel.' }).waitFor();
    assert.equal(await focused(page), label);
    assert.deepEqual(await page.locator('.row-name').evaluateAll((inputs) => inputs.some((i) => i.value === 'slingers_en_ballonnen')), true);
  });

  await t.test('confirm and undo', async () => {
    await tabTo(page, '#review-confirm', { back: true });
    await keys('Enter');
    await page.locator('#screen-main').waitFor();
    assert.equal(await focused(page), '#analyze-title');
    await page.locator('#analyze-message', { hasText: /^Klaar! 3 foto's verwerkt/ }).waitFor();
    await lookAt(page, 'd-summary');
    await tabTo(page, '#undo');
    await keys('Enter');
    await page.locator('#log-list .log-entry.is-success', { hasText: 'Ongedaan gemaakt: 3 bestand(en) teruggeplaatst.' }).waitFor();
    await page.locator('#stat-processed-label', { hasText: 'daarna ongedaan gemaakt' }).waitFor();
    assert.equal(await focused(page), '#analyze-title');
    await lookAt(page, 'd-after-undo');
  });

  assert.deepEqual(problems, []);
});
