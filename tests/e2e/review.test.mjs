// The review outlives a click and the program: throwing it away asks first and can be undone
// until a new analysis; the options stay reachable and the date option re-names the rows by the
// program's naming; the program keeps the open review in the settings folder, so a killed
// program offers it again; and photos lost to a backend that stopped are counted by cause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, screenshot, cleanUpAfter, bridgeCall } from './support/harness.mjs';
import { lookAt } from './support/look.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';

const PASSWORD = 'geheim123';

// Small JPEGs of their own content; an EXIF DateTime on the ones asked for.
function makeInbox(dir, names, dated = []) {
  fs.mkdirSync(dir, { recursive: true });
  names.forEach((name, i) => {
    execFileSync('convert', ['-size', '48x32', `xc:hsl(${(i * 47) % 360},60%,50%)`, path.join(dir, name)]);
  });
  for (const name of dated) {
    execFileSync('exiftool', ['-q', '-overwrite_original', '-IFD0:ModifyDate=2023:07:15 10:20:30', path.join(dir, name)]);
  }
}

// A world with the local backend answering from `script`, a program, and a signed-up user.
async function start(t, name, script, photos, dated = []) {
  const world = makeWorld(name);
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const inbox = path.join(world.root, 'Fotos', 'Inbox');
  makeInbox(inbox, photos, dated);
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const session = { world, browser, backend, program: await startMirelune(world, { backend }) };
  cleanUpAfter(t, {
    browser,
    backend,
    world,
    program: { stop: () => session.program.stop() },
  });
  const { page, problems } = await openPage(browser, session.program.url);
  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-email', `${name}@example.nl`);
  await page.fill('#sign-up-password', PASSWORD);
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row').waitFor();
  // The same object that the clean-up reads, so a program started again in a test is stopped.
  return Object.assign(session, { page, problems, inbox, email: `${name}@example.nl` });
}

// Without a keyring a new page may ask to sign in again; the review must come back either way.
async function signInIfAsked(page, email) {
  await page.locator('#form-sign-in:visible, #screen-main:visible, #screen-review:visible').first().waitFor();
  if (!(await page.locator('#form-sign-in').isVisible())) return;
  await page.fill('#sign-in-email', email);
  await page.fill('#sign-in-password', PASSWORD);
  await page.click('#form-sign-in button[type=submit]');
}

const rows = (page) => page.locator('#review-list li.review-item');
const rowOf = (page, filename) => rows(page).filter({ has: page.locator(`.review-filename[title="${filename}"]`) });
const nameOf = async (row) => (await row.locator('.row-name').inputValue()) + (await row.locator('.name-ext').textContent());
const reviewFile = (world) => path.join(world.appdata, 'BeeldSchikker', 'review.json');

// Resolves once the program has answered a save of the review that matches `test`.
function reviewSaved(page, test = () => true) {
  return page.waitForResponse((response) => {
    const body = response.request().postDataJSON?.();
    return body?.method === 'save_review' && test(body.args);
  });
}

test('review: throwing it away asks first, and it can be brought back until a new analysis', async (t) => {
  const { page, problems, world, email } = await start(t, 'discard', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  }, ['a.jpg', 'b.jpg', 'c.jpg']);
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor();
  const typed = reviewSaved(page, ([saved]) => JSON.stringify(saved).includes('eigen_naam'));
  await rowOf(page, 'b.jpg').locator('.row-name').fill('eigen_naam');
  await typed;

  const dialog = page.locator('#discard-dialog');
  const title = page.locator('#discard-title');
  // Escape and "Terug naar de controle" both keep the review.
  for (const keep of [() => page.keyboard.press('Escape'), () => page.click('#discard-keep')]) {
    await page.click('#review-cancel');
    await dialog.waitFor();
    assert.equal(await title.textContent(), 'Alle 3 voorstellen weggooien?');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'discard-keep');
    await keep();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#screen-review').isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'review-cancel');
  }
  await page.click('#review-cancel');
  await dialog.waitFor();
  await lookAt(page, 'r-discard-question');
  await page.click('#discard-confirm');
  await page.locator('#screen-main').waitFor();
  await page.locator('#analyze-message', { hasText: 'De 3 voorstellen zijn weggegooid. Tot je een nieuwe analyse start, kun je ze terughalen.' }).waitFor();
  assert.equal(fs.existsSync(reviewFile(world)), false, 'the thrown-away review is not offered at the next start');

  // The program keeps it, so a reload of the page still offers the way back.
  await page.reload();
  await signInIfAsked(page, email);
  const restore = page.locator('#restore-review', { hasText: 'Voorstellen terughalen (3)' });
  await restore.click();
  await page.locator('#screen-review').waitFor();
  await page.locator('#review-message', { hasText: 'De voorstellen zijn teruggehaald zoals je ze achterliet.' }).waitFor();
  assert.equal(await rows(page).count(), 3);
  assert.equal(await rowOf(page, 'b.jpg').locator('.row-name').inputValue(), 'eigen_naam');
  assert.ok(fs.existsSync(reviewFile(world)), 'the review brought back is kept again');

  // Thrown away once more, then a new analysis: the way back is gone.
  await page.click('#review-cancel');
  await page.click('#discard-confirm');
  await restore.waitFor();
  await page.click('#start-analyze');
  assert.equal(await page.locator('#restore-review-row').isHidden(), true);
  await page.locator('#screen-review').waitFor();
  assert.equal(await rows(page).count(), 3);
  assert.notEqual(await rowOf(page, 'b.jpg').locator('.row-name').inputValue(), 'eigen_naam', 'a fresh review');
  assert.deepEqual(await bridgeCall(page, 'restore_review'), { review: null, expired: false, restorable: 0 });
  assert.deepEqual(problems, []);
});

test('review: the options stay reachable, and the date option re-names the rows', async (t) => {
  const { page, problems, inbox } = await start(t, 'options', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  }, ['dated.jpg', 'typed.jpg', 'plain.jpg'], ['dated.jpg', 'typed.jpg']);
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor();
  const dated = rowOf(page, 'dated.jpg');
  const typed = rowOf(page, 'typed.jpg');
  const plain = rowOf(page, 'plain.jpg');
  const proposed = await nameOf(dated);
  const plainName = await nameOf(plain);
  await typed.locator('.row-name').fill('Mijn eigen naam');

  await page.click('#review-options-open');
  const dialog = page.locator('#review-options-dialog');
  await dialog.locator('input[data-setting="add_exif_date"]').waitFor({ state: 'attached' });
  await dialog.locator('.switch', { hasText: 'Datum vóór de naam' }).click();
  await page.locator('#review-message', { hasText: "De opnamedatum staat nu vóór de naam van 2 foto's." }).waitFor();
  // The switch is still under the keyboard after the options were drawn anew.
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.setting), 'add_exif_date');
  await screenshot(page, 'r-review-options');
  await page.click('#review-options-close');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'review-options-open');
  // Back in its place in the main view.
  assert.equal(await page.locator('#screen-main #card-options').count(), 1);

  assert.equal(await nameOf(dated), `20230715_${proposed}`);
  assert.equal(await nameOf(typed), '20230715_Mijn eigen naam.jpg');
  assert.equal(await nameOf(plain), plainName, 'a photo without a date keeps its name');

  // Off again: the dates go, the typed name stays typed.
  await page.click('#review-options-open');
  await dialog.locator('.switch', { hasText: 'Datum vóór de naam' }).click();
  await page.locator('#review-message', { hasText: "De opnamedatum is uit de naam van 2 foto's gehaald." }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await nameOf(dated), proposed);
  assert.equal(await nameOf(typed), 'Mijn eigen naam.jpg');

  await page.click('#review-confirm');
  await page.locator('#analyze-message', { hasText: /^Klaar! 3 foto's verwerkt/ }).waitFor();
  const natuur = path.join(path.dirname(inbox), 'Natuur');
  assert.deepEqual(fs.readdirSync(natuur).sort(), [proposed, 'Mijn eigen naam.jpg', plainName].sort());
  assert.deepEqual(problems, []);
});

test('review: the program killed mid-review offers the review again at its next start', async (t) => {
  const session = await start(t, 'killed', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  }, ['a.jpg', 'b.jpg', 'c.jpg']);
  const { world, browser, backend, email, inbox } = session;
  let { page } = session;
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor();
  const edited = reviewSaved(page, ([saved]) => JSON.stringify(saved).includes('na_de_crash')
    && saved.some((row) => row.item.filename === 'c.jpg' && row.checked === false));
  await rowOf(page, 'a.jpg').locator('.row-name').fill('na_de_crash');
  await rowOf(page, 'c.jpg').locator('.row-move').uncheck();
  await edited;

  const ended = new Promise((resolve) => session.program.child.once('exit', resolve));
  process.kill(-session.program.child.pid, 'SIGKILL');
  await ended;
  await page.context().close();
  session.program = await startMirelune(world, { backend });
  let problems;
  ({ page, problems } = await openPage(browser, session.program.url));
  await signInIfAsked(page, email);
  await page.locator('#review-message', { hasText: 'Je controle is teruggezet zoals je hem achterliet.' }).waitFor();
  assert.equal(await rows(page).count(), 3);
  assert.equal(await rowOf(page, 'a.jpg').locator('.row-name').inputValue(), 'na_de_crash');
  assert.equal(await rowOf(page, 'c.jpg').locator('.row-move').isChecked(), false);

  await page.click('#review-confirm');
  await page.locator('#analyze-message', { hasText: /^Klaar! 2 foto's verwerkt/ }).waitFor();
  assert.equal(fs.existsSync(reviewFile(world)), false, 'a confirmed review is not offered again');
  assert.deepEqual(fs.readdirSync(inbox), ['c.jpg']);
  assert.deepEqual(problems, []);
});

test('review: a backend that stops mid-run is named, counted, as the cause', async (t) => {
  const fast = { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1, latency_ms: 0 };
  const slow = { ...fast, latency_ms: 30000 };
  const { page, problems, backend } = await start(t, 'stopped', {
    sequence: [fast, fast, slow, slow, slow, slow],
  }, ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg']);
  await page.click('#start-analyze');
  await page.locator('#progress-label', { hasText: '2/6 geanalyseerd' }).waitFor();
  const ended = new Promise((resolve) => backend.child.once('exit', resolve));
  process.kill(-backend.child.pid, 'SIGKILL');
  await ended;

  await page.locator('#screen-review').waitFor({ timeout: 60000 });
  await page.locator('#review-summary', { hasText: "2 foto's geanalyseerd · 2 aangevinkt · 4 foto's niet geanalyseerd" }).waitFor();
  const causes = await page.locator('#review-causes .review-cause').allTextContents();
  assert.deepEqual(causes, [
    "Reden: de server op deze computer is niet bereikbaar; waarschijnlijk is hij gestopt. Start hem opnieuw en probeer het nog eens.",
  ]);
  await lookAt(page, 'r-review-cause');

  // The four lines of that cause are one entry with a count in the activity list.
  await page.click('#review-confirm');
  await page.locator('#analyze-message', { hasText: /^Klaar! 2 foto's verwerkt/ }).waitFor();
  const failures = page.locator('#log-list > .log-entry.is-error', { hasText: /^Fout bij / });
  assert.equal(await failures.count(), 1);
  const count = failures.locator('button.log-count');
  assert.equal(await count.textContent(), '× 4');
  await count.click();
  assert.equal(await failures.locator('.log-folded').count(), 3);
  assert.equal(await count.getAttribute('aria-expanded'), 'true');
  await screenshot(page, 'r-log-folded');
  assert.deepEqual(problems, []);
});
