// Names made by the program, and outcomes that say what happened: 200 photos with one
// description all get their own name and all move (and all come back); a re-asked photo keeps its
// date and passes over a file already on disk; a partly failed batch gives both counts, and a
// partly failed undo says so; a backend that stops during a run is named as the cause; photos
// that failed stay counted over a reload.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, cleanUpAfter, afterPolls } from './support/harness.mjs';
import { makeWorld, startBackend, startMirelune } from './support/program.mjs';
import { everyRow } from './support/review-list.mjs';

// One small JPEG copied under many names; an EXIF DateTime on the ones asked for.
function makeInbox(dir, names, dated = []) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, names[0]);
  execFileSync('convert', ['-size', '48x32', 'gradient:#2d6a4f-#b7e4c7', first]);
  for (const name of names.slice(1)) fs.copyFileSync(first, path.join(dir, name));
  for (const name of dated) {
    execFileSync('exiftool', ['-q', '-overwrite_original', '-IFD0:ModifyDate=2023:07:15 10:20:30', path.join(dir, name)]);
  }
}

async function start(t, name, script) {
  const world = makeWorld(name);
  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-email', `${name}@example.nl`);
  await page.fill('#sign-up-password', 'geheim123');
  await page.click('#form-sign-up button[type=submit]');
  await page.locator('#screen-main').waitFor();
  const photosRoot = path.join(world.root, 'Fotos');
  return { world, backend, page, problems, photosRoot, inbox: path.join(photosRoot, 'Inbox') };
}

async function addInbox(page, world, inbox) {
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row').waitFor();
}

const rows = (page) => page.locator('#review-list li.review-item');
const rowOf = (page, filename) => rows(page).filter({ has: page.locator(`.review-filename[title="${filename}"]`) });
const nameOf = async (row) => (await row.locator('.row-name').inputValue()) + ((await row.locator('.name-ext').count()) ? await row.locator('.name-ext').textContent() : '');
const listed = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

test('naming: 200 photos with one description get 200 names, all move, all come back', async (t) => {
  const { world, page, problems, photosRoot, inbox } = await start(t, 'twohundred', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  });
  const names = Array.from({ length: 200 }, (_, i) => `IMG_${String(i).padStart(4, '0')}.jpg`);
  makeInbox(inbox, names);
  await addInbox(page, world, inbox);

  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor({ timeout: 60000 });
  const given = await everyRow(page, (lis) => lis.map((li) => li.querySelector('.row-name').value + (li.querySelector('.name-ext')?.textContent ?? '')));
  assert.equal(given.length, 200);
  assert.equal(new Set(given).size, 200, 'every photo has a name of its own');
  assert.ok(given.includes('bos.jpg') && given.includes('bos_5.jpg'), given.slice(0, 8).join(' '));
  assert.ok(given.every((n) => /^bos(_\d+|_\d{8}_\d{6}(_\d+)?)?\.jpg$/.test(n)), 'numbered, then the time, then numbered on');
  await page.locator('#review-filter-attention', { hasText: 'Aandacht nodig (0)' }).waitFor();

  await page.click('#review-confirm');
  await page.locator('#analyze-message.is-success', { hasText: /^Klaar! 200 foto's verwerkt, 200 tokens gebruikt\.$/ }).waitFor({ timeout: 60000 });
  assert.deepEqual(listed(path.join(photosRoot, 'Natuur')), [...given].sort());
  assert.deepEqual(listed(inbox), []);

  await page.click('#undo');
  await page.locator('#log-list .log-entry.is-success', { hasText: 'Ongedaan gemaakt: 200 bestand(en) teruggeplaatst.' }).waitFor({ timeout: 60000 });
  assert.deepEqual(listed(inbox), [...names].sort());
  assert.deepEqual(problems, []);
});

// Holds the answer to each call of `method` until `until` is on the page.
async function holdAnswer(page, method, until) {
  await page.route('**/api/call', async (route) => {
    if (route.request().postDataJSON()?.method !== method) return route.continue();
    const response = await route.fetch();
    await until.waitFor();
    await route.fulfill({ response });
  });
}

test('naming: a run or batch that ends before its start is answered leaves the page ready', async (t) => {
  const { world, page, problems, photosRoot, inbox } = await start(t, 'early', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  });
  fs.mkdirSync(inbox, { recursive: true });
  await addInbox(page, world, inbox);

  const nothing = page.locator('#analyze-message', { hasText: "Geen foto's gevonden" });
  await holdAnswer(page, 'start_analyze', nothing);
  await page.click('#start-analyze');
  await nothing.waitFor();
  await afterPolls(page);
  assert.equal(await page.textContent('#start-analyze'), 'Analyse starten');
  assert.equal(await page.locator('#progress').isHidden(), true);
  await page.unroute('**/api/call');

  makeInbox(inbox, ['a.jpg', 'b.jpg']);
  await page.click('#start-analyze', { timeout: 5000 });
  await page.locator('#screen-review').waitFor();
  const done = page.locator('#analyze-message.is-success', { hasText: /^Klaar! 2 foto's verwerkt, 2 tokens gebruikt\.$/ });
  await holdAnswer(page, 'confirm_review', done);
  await page.click('#review-confirm');
  await page.locator('#screen-main').waitFor();
  await afterPolls(page);
  assert.equal(await done.count(), 1, 'the outcome stays');
  assert.equal(await page.locator('#progress').isHidden(), true);
  assert.deepEqual(listed(path.join(photosRoot, 'Natuur')), ['bos.jpg', 'bos_1.jpg']);

  await page.click('#undo', { timeout: 5000 });
  await page.locator('#analyze-message', { hasText: 'Ongedaan gemaakt: 2 bestand(en) teruggeplaatst.' }).waitFor();
  assert.deepEqual(listed(inbox), ['a.jpg', 'b.jpg']);
  assert.deepEqual(problems, []);
});

test('naming: a re-ask keeps the date and passes over a file on disk; a partly failed batch and undo say so', async (t) => {
  const { world, page, problems, photosRoot, inbox } = await start(t, 'reask', {
    sequence: [
      { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
      { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
      { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
      { output: 'Categorie: Natuur | Naam: zee', tokens_used: 1 },
    ],
  });
  makeInbox(inbox, ['a.jpg', 'b.jpg', 'dated.jpg'], ['dated.jpg']);
  // Already in the destination folder before anything runs.
  fs.mkdirSync(path.join(photosRoot, 'Natuur'), { recursive: true });
  fs.writeFileSync(path.join(photosRoot, 'Natuur', '20230715_zee.jpg'), 'er al');
  await addInbox(page, world, inbox);
  await page.locator('input[data-setting="add_exif_date"]').check();

  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor();
  assert.match(await nameOf(rowOf(page, 'dated.jpg')), /^20230715_bos(_\d)?\.jpg$/);

  await rowOf(page, 'dated.jpg').locator('button[aria-label="dated.jpg opnieuw vragen"]').click();
  await page.locator('#review-message', { hasText: '1 foto kreeg een nieuw voorstel.' }).waitFor();
  assert.equal(await nameOf(rowOf(page, 'dated.jpg')), '20230715_zee_1.jpg');
  // The field may cut a long name off; its tooltip keeps the whole one, also after a change.
  assert.equal(await rowOf(page, 'dated.jpg').locator('.row-name').getAttribute('title'), '20230715_zee_1.jpg');

  // An answer like the one before is no failure: the photo keeps its name without a warning.
  const again = rowOf(page, 'b.jpg');
  const before = await nameOf(again);
  await again.locator('button[aria-label="b.jpg opnieuw vragen"]').click();
  const same = page.locator('#review-message', { hasText: '1 foto kreeg hetzelfde voorstel.' });
  await same.waitFor();
  assert.doesNotMatch(await same.getAttribute('class'), /\bis-(warning|error)\b/);
  assert.equal(await nameOf(again), before);
  assert.equal(await again.locator('.review-warning').isHidden(), true);

  // A name typed by hand that exists in the destination is flagged before the move.
  const typed = rowOf(page, 'a.jpg');
  await typed.locator('.row-name').fill('20230715_zee');
  assert.equal(await typed.locator('.row-name').getAttribute('title'), '20230715_zee.jpg');
  await typed.locator('.review-warning', { hasText: 'In de doelmap staat al een bestand met deze naam' }).waitFor();
  await page.locator('#review-filter-attention', { hasText: 'Aandacht nodig (1)' }).waitFor();

  await page.click('#review-confirm');
  const outcome = page.locator('#analyze-message', { hasText: /^2 verplaatst, 1 mislukt\./ });
  await outcome.waitFor();
  assert.match(await outcome.getAttribute('class'), /\bis-warning\b/);
  // The log keeps its own line word for word.
  await page.locator('#log-list .log-text', { hasText: /^Klaar! 2 foto's verwerkt, 2 tokens gebruikt\.$/ }).waitFor();
  await page.locator('#log-list .log-entry.is-error .log-text', { hasText: /^Fout bij verplaatsen a\.jpg: / }).waitFor();
  assert.equal(fs.readFileSync(path.join(photosRoot, 'Natuur', '20230715_zee.jpg'), 'utf8'), 'er al');
  assert.ok(fs.existsSync(path.join(photosRoot, 'Natuur', '20230715_zee_1.jpg')));
  assert.ok(fs.existsSync(path.join(inbox, 'a.jpg')));

  // An undo that cannot put every photo back says so, and overwrites nothing.
  fs.writeFileSync(path.join(inbox, 'b.jpg'), 'nieuw');
  await page.click('#undo');
  await page.locator('#log-list .log-text', { hasText: 'Ongedaan gemaakt: 1 bestand(en) teruggeplaatst.' }).waitFor();
  const undone = page.locator('#analyze-message', { hasText: 'Niet alles is teruggezet: 1 foto kon niet terug. De redenen staan in het logboek.' });
  await undone.waitFor();
  assert.match(await undone.getAttribute('class'), /\bis-warning\b/);
  assert.equal(await page.textContent('#stat-processed-label'), "foto's verwerkt, daarna deels ongedaan gemaakt");
  await page.locator('#log-list .log-entry.is-error .log-text', { hasText: /^Fout bij terugzetten .*: bestand bestaat al: .*b\.jpg$/ }).waitFor();
  assert.equal(fs.readFileSync(path.join(inbox, 'b.jpg'), 'utf8'), 'nieuw');
  assert.ok(fs.existsSync(path.join(inbox, 'dated.jpg')));
  assert.deepEqual(problems, []);
});

test('naming: a backend that stops during a run is named as the cause, on the page and in the log', async (t) => {
  const { world, backend, page, problems, inbox } = await start(t, 'gone', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
    latency_ms: 3000,
  });
  makeInbox(inbox, ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg']);
  await addInbox(page, world, inbox);

  await page.click('#start-analyze');
  await page.locator('#progress-label', { hasText: "Foto's analyseren..." }).waitFor();
  // Gone at once, with the first requests still waiting for their answers.
  const ended = new Promise((resolve) => backend.child.once('exit', resolve));
  process.kill(-backend.child.pid, 'SIGKILL');
  await ended;
  // The backend runs on this machine: it stopped, and the internet has nothing to do with it.
  const cause = /^Geen enkele foto kon worden geanalyseerd: de server op deze computer is niet bereikbaar; waarschijnlijk is hij gestopt\./;
  await page.locator('#analyze-message.is-error', { hasText: cause }).waitFor({ timeout: 60000 });
  await page.locator('#log-list .log-entry.is-error .log-text', { hasText: cause }).waitFor();

  // Signing in again says the same, not that something went wrong.
  await page.click('#sign-out');
  await page.locator('#form-sign-in').waitFor();
  await page.fill('#sign-in-email', 'gone@example.nl');
  await page.fill('#sign-in-password', 'geheim123');
  await page.click('#form-sign-in button[type=submit]');
  await page.locator('#auth-message.is-error', { hasText: /^De server is niet bereikbaar\./ }).waitFor();
  assert.deepEqual(problems, []);
});

test('naming: photos that could not be analysed stay counted in the review over a reload', async (t) => {
  const { world, page, problems, inbox } = await start(t, 'partly', {
    sequence: [
      { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
      { ok: false, reason: 'model_error', error: 'het model gaf geen antwoord' },
    ],
  });
  makeInbox(inbox, ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg']);
  await addInbox(page, world, inbox);
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor({ timeout: 60000 });
  const summary = page.locator('#review-summary');
  await summary.filter({ hasText: "2 foto's niet geanalyseerd" }).waitFor();
  await page.reload();
  // The program still holds the session (no keyring in this suite), so the review comes back
  // without a new sign-in.
  await page.locator('#review-message', { hasText: 'Je controle is teruggezet' }).waitFor();
  assert.equal(await page.locator('#screen-auth').isVisible(), false);
  await summary.filter({ hasText: "2 foto's niet geanalyseerd" }).waitFor();
  assert.equal(await rows(page).count(), 2);
  assert.deepEqual(problems, []);
});

test('naming: photos passed over as duplicates or as filed are counted, not "not found"', async (t) => {
  const { world, page, problems, inbox } = await start(t, 'passed', {
    default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 },
  });
  makeInbox(inbox, ['a.jpg', 'b.jpg']);  // the same bytes twice
  execFileSync('convert', ['-size', '48x32', 'gradient:#0077b6-#ffd166', path.join(inbox, 'c.jpg')]);
  await addInbox(page, world, inbox);
  await page.locator('input[data-setting="detect_duplicates"]').check();
  await page.click('#start-analyze');
  await page.locator('#review-summary', { hasText: "2 foto's geanalyseerd · 2 aangevinkt · 1 foto overgeslagen (dubbel)" }).waitFor({ timeout: 60000 });
  await page.click('#review-confirm');
  await page.locator('#analyze-message', { hasText: /^Klaar! 2 foto's verwerkt/ }).waitFor({ timeout: 60000 });

  // Only a photo under a filed name is left: the folder holds a photo, so it was not "not found".
  fs.rmSync(path.join(inbox, 'b.jpg'));
  makeInbox(inbox, ['a.jpg']);
  await page.click('#start-analyze');
  await page.locator('#analyze-message.is-info', { hasText: "Geen nieuwe foto's om te analyseren: 1 foto was al verwerkt. Zet \"Verwerkte foto's opnieuw analyseren\" aan om ze toch te analyseren." }).waitFor();
  assert.deepEqual(problems, []);
});
