// The page against `mirelune --browser` without a backend: the sign-in screens while the
// account client is unavailable, the main view redrawn by its editing methods, and the library
// surviving a restart through settings.json.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, screenshot } from './support/harness.mjs';
import { makeWorld, startMirelune } from './support/program.mjs';

// Without accounts the start-up state always asks for a sign-in; to reach the main view the
// test swaps that one event for a signed-in start-up state built from get_state.
async function showMainViewWithoutAccount(page) {
  await page.route('**/api/call', async (route) => {
    try {
      const body = route.request().postDataJSON();
      const response = await route.fetch();
      if (body?.method !== 'poll_events') return await route.fulfill({ response });
      const answer = await response.json();
      if (answer.ok && answer.result.some((r) => r.event === 'initState')) {
        const state = await route.fetch({ postData: JSON.stringify({ method: 'get_state', args: [] }) });
        const snapshot = (await state.json()).result;
        for (const record of answer.result) {
          if (record.event === 'initState') record.data = { needs_login: false, ...snapshot };
        }
      }
      return await route.fulfill({ response, json: answer });
    } catch {
      // The program went away mid-call, or the page with it.
      return route.abort().catch(() => {});
    }
  });
  await page.reload();
  await page.locator('#screen-main').waitFor();
}

function photoFolder(world, name, files) {
  const dir = path.join(world.root, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const file of files) fs.writeFileSync(path.join(dir, file), 'x');
  return dir;
}

test('library: sign-in screens, main view editing, restart', async (t) => {
  const world = makeWorld('library');
  const browser = await launchBrowser();
  let program = await startMirelune(world);
  t.after(async () => {
    await browser.close();
    await program.stop();
    world.cleanup();
  });
  // One page at a time: pages of one program share its event queue.
  await t.test('the theme and its logo follow the system setting', async () => {
    const logoOf = (p) => p.locator('.brand-logo').evaluate((img) => img.currentSrc);
    const dark = await openPage(browser, program.url, { colorScheme: 'dark' });
    await dark.page.locator('#form-sign-in').waitFor();
    assert.match(await logoOf(dark.page), /\/assets\/mirelune-dark\.png$/);
    const background = await dark.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgb(18, 19, 28)');
    await screenshot(dark.page, 'a-sign-in-dark');
    assert.deepEqual(dark.problems, []);
    await dark.context.close();
  });

  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  assert.match(await page.locator('.brand-logo').evaluate((img) => img.currentSrc), /\/assets\/mirelune-light\.png$/);

  await t.test('sign-in screen while the account client is unavailable', async () => {
    await page.locator('#form-sign-in').waitFor();
    assert.equal(await page.locator('#screen-main').isVisible(), false);
    await screenshot(page, 'a-sign-in');
    await page.fill('#sign-in-email', 'anna@example.nl');
    await page.fill('#sign-in-password', 'geheim123');
    await page.click('#form-sign-in button[type=submit]');
    await page.locator('#auth-message', { hasText: 'Auth-module niet beschikbaar.' }).waitFor();
    assert.equal(await page.locator('#form-sign-in button[type=submit]').isEnabled(), true);

    await page.click('text=Nog geen account? Registreren');
    await page.locator('#form-sign-up').waitFor();
    assert.equal(await page.inputValue('#sign-up-email'), 'anna@example.nl');
    await screenshot(page, 'a-sign-up');
    await page.fill('#sign-up-password', 'geheim123');
    await page.click('#form-sign-up button[type=submit]');
    await page.locator('#auth-message', { hasText: 'Auth-module niet beschikbaar.' }).waitFor();

    await page.click('#form-sign-up >> text=Inloggen');
    await page.click('text=Wachtwoord vergeten?');
    assert.equal(await page.inputValue('#reset-email'), 'anna@example.nl');
    await page.click('#form-reset button[type=submit]');
    await page.locator('#auth-message', { hasText: 'Auth-module niet beschikbaar.' }).waitFor();
    await screenshot(page, 'a-reset');
  });

  const inbox = photoFolder(world, 'Inbox', ['IMG_0001.jpg', 'IMG_0002.JPG', 'strand.png', 'notitie.txt', '.jpg', 'telefoon.HEIC', 'scan.tif']);
  const odd = photoFolder(world, '<b>vet</b> & "map"', ['a.webp']);
  const feestMap = photoFolder(world, 'Feestfoto', ['f1.jpg', 'f2.jpg']);

  await t.test('main view redraws from the answers of the editing methods', async () => {
    await showMainViewWithoutAccount(page);
    await page.locator('#folder-list', { hasText: 'Nog geen inbox-mappen' }).waitFor();
    assert.equal(await page.locator('#category-list li.row').count(), 5);
    assert.equal(await page.isDisabled('#start-analyze'), true);

    world.answerFolders(inbox, odd);
    await page.click('#add-folder');
    const inboxRow = page.locator('#folder-list li.row', { hasText: inbox });
    await inboxRow.waitFor();
    assert.equal((await inboxRow.locator('.badge').textContent()).trim(), "3 foto's");
    assert.equal(await inboxRow.locator('input[type=checkbox]').isChecked(), true);
    assert.equal(await page.isEnabled('#start-analyze'), true);

    // A folder name that looks like markup stays text.
    await page.click('#add-folder');
    const oddRow = page.locator('#folder-list li.row', { hasText: '<b>vet</b> & "map"' });
    await oddRow.waitFor();
    assert.equal(await page.locator('#folder-list b').count(), 0);
    assert.equal((await oddRow.locator('.badge').textContent()).trim(), '1 foto');

    await inboxRow.locator('input[type=checkbox]').uncheck();
    await oddRow.locator('input[type=checkbox]').uncheck();
    await page.locator('#analyze-summary', { hasText: 'Selecteer minstens één inbox-map' }).waitFor();
    assert.equal(await page.isDisabled('#start-analyze'), true);
    await inboxRow.locator('input[type=checkbox]').check();
    await page.locator('#analyze-summary', { hasText: "1 van 2 mappen geselecteerd · 3 foto's" }).waitFor();

    // A folder that went away says so instead of "0 foto's".
    fs.renameSync(odd, `${odd}-weg`);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await oddRow.locator('.badge.is-missing', { hasText: 'map ontbreekt' }).waitFor();
    await screenshot(page, 'b-missing-folder');
    fs.renameSync(`${odd}-weg`, odd);

    await oddRow.locator('button[aria-label^="Map uit de lijst"]').click();
    await oddRow.waitFor({ state: 'detached' });

    // Names some disk cannot hold as a folder are refused with the program's reason; the name
    // stays in the field to be changed.
    for (const [name, reason] of [
      ['CON', 'als namen van apparaten'],
      ['natuur', 'bestaat al als "Natuur"'],
    ]) {
      await page.fill('#category-name', name);
      await page.press('#category-name', 'Enter');
      await page.locator('.toast.is-error', { hasText: reason }).waitFor();
      if (name === 'CON') await screenshot(page, 'b-refused-category');
      assert.equal(await page.inputValue('#category-name'), name);
    }
    await page.fill('#category-name', '  Dieren  ');
    await page.press('#category-name', 'Enter');
    await page.locator('#category-list li[data-category="Dieren"]').waitFor();
    assert.equal(await page.inputValue('#category-name'), '');
    await page.locator('#category-list li[data-category="Overig"] button[aria-label^="Categorie"]').click();
    await page.locator('#category-list li[data-category="Overig"]').waitFor({ state: 'detached' });
    const names = await page.locator('#category-list .row-title').allTextContents();
    assert.deepEqual(names, ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Dieren']);

    // A custom location counts the photos already in it.
    world.answerFolders(feestMap);
    const feest = page.locator('#category-list li[data-category="Feest"]');
    await feest.locator('text=Locatie…').click();
    await feest.locator('.row-sub', { hasText: feestMap }).waitFor();
    assert.equal((await feest.locator('.badge').textContent()).trim(), "2 foto's");

    const exif = page.locator('input[data-setting="add_exif_date"]');
    await page.locator('label.switch', { has: exif }).click();
    await page.waitForFunction(() => document.querySelector('input[data-setting="add_exif_date"]').checked);
    const output = path.join(world.root, 'Gesorteerd');
    world.answerFolders(output);
    await page.click('#choose-output');
    await page.locator('#output-folder', { hasText: output }).waitFor();
    await page.locator('#category-list li[data-category="Natuur"] .row-sub', { hasText: 'In de uitvoermap' }).waitFor();
    await screenshot(page, 'a-main');
    await page.click('#clear-output');
    await page.locator('#output-folder', { hasText: 'Niet ingesteld' }).waitFor();
    await page.click('#clear-processed');
    await page.locator('.toast', { hasText: 'is gewist' }).waitFor();
  });

  await t.test('files left out are named under their folder, and the options let HEIC and TIFF in', async () => {
    const inboxRow = page.locator('#folder-list li.row', { hasText: inbox });
    const note = inboxRow.locator('.row-note');
    assert.equal(await note.textContent(), '2 bestanden overgeslagen: .heic (1) staat uit bij de opties; .tif (1) staat uit bij de opties');
    const toggle = async (key, on) => {
      const input = page.locator(`input[data-setting="${key}"]`);
      await page.locator('label.switch', { has: input }).click();
      await page.waitForFunction(([k, v]) => document.querySelector(`input[data-setting="${k}"]`).checked === v, [key, on]);
    };
    await toggle('heic_photos', true);
    await inboxRow.locator('.badge', { hasText: "4 foto's" }).waitFor();
    assert.equal(await note.textContent(), '1 bestand overgeslagen: .tif staat uit bij de opties');
    await toggle('tiff_photos', true);
    await inboxRow.locator('.badge', { hasText: "5 foto's" }).waitFor();
    assert.equal(await note.count(), 0);
    await screenshot(page, 'a-main-heic');
    await toggle('heic_photos', false);
    await toggle('tiff_photos', false);
    await inboxRow.locator('.badge', { hasText: "3 foto's" }).waitFor();
  });

  await t.test('a failed call shows a Dutch message and the page goes on', async () => {
    await page.route('**/api/call', async (route) => {
      if (route.request().postDataJSON()?.method === 'add_category') {
        return route.fulfill({ json: { ok: false, error: 'Interne fout' } });
      }
      return route.fallback();
    });
    await page.fill('#category-name', 'Mislukt');
    await page.press('#category-name', 'Enter');
    await page.locator('.toast.is-error', { hasText: 'Het toevoegen van de categorie is mislukt: Interne fout' }).waitFor();
    assert.equal(await page.locator('#category-list li[data-category="Mislukt"]').count(), 0);
    await page.unroute('**/api/call');
  });

  await t.test('the library survives a restart through settings.json', async () => {
    const file = world.settingsFile();
    assert.ok(file, 'settings.json written');
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(saved.categories, ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Dieren']);
    assert.deepEqual(saved.inbox_folders, [inbox]);
    assert.equal(saved.add_exif_date, true);

    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await program.stop();
    await page.locator('#banner', { hasText: 'De verbinding met Mirelune is verbroken' }).waitFor();
    program = await startMirelune(world);
    await page.goto(program.url);
    await page.locator('#form-sign-in').waitFor();
    await showMainViewWithoutAccount(page);
    await page.locator('#folder-list li.row', { hasText: inbox }).waitFor();
    const names = await page.locator('#category-list .row-title').allTextContents();
    assert.deepEqual(names, ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Dieren']);
    assert.equal(await page.locator('input[data-setting="add_exif_date"]').isChecked(), true);
    assert.equal(await page.locator('input[data-setting="show_thumbnails"]').isChecked(), true);
    await page.locator('#category-list li[data-category="Feest"] .row-sub', { hasText: feestMap }).waitFor();
    await screenshot(page, 'a-main-after-restart');
  });

  await t.test('without an account every classification fails and the run says why', async () => {
    await page.click('#start-analyze');
    const cause = /^Geen enkele foto kon worden geanalyseerd: er is geen accountdienst ingesteld/;
    await page.locator('#analyze-message.is-error', { hasText: cause }).waitFor();
    await page.locator('#log-list .log-entry.is-error .log-text', { hasText: cause }).waitFor();
    // One cause: its three lines are one entry with a count, unfolded on request.
    const folded = page.locator('#log-list > .log-entry.is-error', { hasText: /^Fout bij / });
    assert.equal(await folded.locator('button.log-count').textContent(), '× 3');
    await folded.locator('button.log-count').click();
    for (const name of ['IMG_0001.jpg', 'IMG_0002.JPG', 'strand.png']) {
      await folded.getByText(new RegExp(`^Fout bij ${name.replace('.', '\\.')}: `)).waitFor();
    }
    assert.equal(await page.isEnabled('#start-analyze'), true);
    assert.equal(await page.locator('#screen-review').isVisible(), false);
    await screenshot(page, 'a-nothing-found');
  });

  await t.test('a refused start shows the program\'s reason', async () => {
    while (await page.locator('#category-list li.row').count()) {
      const before = await page.locator('#category-list li.row').count();
      await page.locator('#category-list li.row').first().locator('button[aria-label^="Categorie"]').click();
      await page.waitForFunction((n) => document.querySelectorAll('#category-list li.row').length < n, before);
    }
    await page.locator('#category-list .row-empty').waitFor();
    await page.click('#start-analyze');
    await page.locator('#analyze-message.is-error', { hasText: /^Geen categorieën ingesteld$/ }).waitFor();
  });

  assert.deepEqual(problems, []);
});
