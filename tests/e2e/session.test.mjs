// A sign-in on a desktop without a keyring, against the local backend: the program says once
// that the sign-in will not be remembered, a reload keeps the session it holds, and a refusal
// of the program reaches the page in its own words.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cleanUpAfter, launchBrowser, openPage, screenshot } from './support/harness.mjs';
import { makeWorld, signUp, startBackend, startMirelune } from './support/program.mjs';

const NOT_REMEMBERED =
  'Geen sleutelbos (Secret Service) gevonden: je aanmelding wordt niet onthouden, dus bij de volgende start log je opnieuw in.';

test('session without a keyring: the notice, a reload, a refusal', async (t) => {
  const world = makeWorld('session');
  const browser = await launchBrowser();
  const backend = await startBackend(world);
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();

  await t.test('the program says that the sign-in will not be remembered', async () => {
    assert.ok(program.stderr().includes(`mirelune: ${NOT_REMEMBERED}\n`), program.stderr());
    await signUp(page, { naam: 'Cas', email: 'cas@example.nl', password: 'geheim123' });
    await page.locator('#screen-main').waitFor();
    await page.locator('#log-list .log-entry.is-info .log-text', { hasText: NOT_REMEMBERED }).waitFor();
  });

  await t.test('a reload keeps the session the program holds', async () => {
    for (let load = 0; load < 2; load += 1) {
      await page.reload();
      await page.locator('#screen-main').waitFor();
      await page.locator('#account-email', { hasText: 'cas@example.nl' }).waitFor();
      assert.equal(await page.locator('#screen-auth').isVisible(), false);
    }
    // Said once for the run, however often the page loads.
    await page.locator('#log-list .log-text', { hasText: NOT_REMEMBERED }).waitFor();
    assert.equal(await page.locator('#log-list .log-text', { hasText: NOT_REMEMBERED }).count(), 1);
  });

  await t.test('a refusal of open_folder is shown in the program\'s words', async () => {
    const inbox = path.join(world.root, 'Vakantie 2024');
    fs.mkdirSync(inbox);
    world.answerFolders(inbox);
    await page.click('#add-folder');
    const open = page.getByRole('button', { name: 'Openen: Vakantie 2024' });
    await open.waitFor();
    fs.rmSync(inbox, { recursive: true });
    await open.click();
    const toast = page.locator('.toast.is-error .toast-text');
    await toast.waitFor();
    assert.equal((await toast.textContent()).trim(), 'Het openen van de map is mislukt: Deze map bestaat niet (meer).');
    await screenshot(page, 'c-refusal-in-plain-words');
  });

  assert.deepEqual(problems, []);
});

// Signs the account in on "another device" and out everywhere: the program's session ends on the
// backend while the page still shows it.
async function endEverywhere(backend, email, password) {
  const headers = { apikey: backend.key, 'Content-Type': 'application/json' };
  const signedIn = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ email, password }),
  });
  assert.equal(signedIn.status, 200, await signedIn.clone().text());
  const { access_token: token } = await signedIn.json();
  const out = await fetch(`${backend.url}/auth/v1/logout?scope=global`, {
    method: 'POST',
    headers: { ...headers, Authorization: `Bearer ${token}` },
  });
  assert.equal(out.status, 204, await out.text());
}

test('a session the backend ends: the sign-in at once, and the review back after it', async (t) => {
  const world = makeWorld('ended');
  const script = path.join(world.root, 'script.json');
  fs.writeFileSync(script, JSON.stringify({ default: { output: 'Categorie: Natuur | Naam: bos', tokens_used: 1 } }));
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--scripted', script] });
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  await signUp(page, { naam: 'Dag', email: 'dag@example.nl', password: 'geheim123' });
  await page.locator('#screen-main').waitFor();

  const inbox = path.join(world.root, 'Inbox');
  fs.mkdirSync(inbox);
  execFileSync('convert', ['-size', '48x32', 'gradient:#2d6a4f-#b7e4c7', path.join(inbox, 'a.jpg')]);
  fs.copyFileSync(path.join(inbox, 'a.jpg'), path.join(inbox, 'b.jpg'));
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row').waitFor();
  await page.click('#start-analyze');
  await page.locator('#screen-review').waitFor({ timeout: 60000 });
  const rows = page.locator('#review-list li.review-item');
  assert.equal(await rows.count(), 2);

  await endEverywhere(backend, 'dag@example.nl', 'geheim123');
  // The re-ask is refused: the program finds the session over and says so without a reload.
  await page.click('#review-reask');
  await page.locator('#screen-auth').waitFor();
  await page.locator('#auth-message', { hasText: 'Je sessie is verlopen. Log opnieuw in.' }).waitFor();
  assert.equal(await page.locator('#sign-in-email').inputValue(), 'dag@example.nl');
  assert.equal(await page.locator('#screen-review').isVisible(), false);
  await screenshot(page, 'd-session-ended');

  await page.fill('#sign-in-password', 'geheim123');
  await page.click('#form-sign-in button[type=submit]');
  await page.locator('#screen-review').waitFor();
  assert.equal(await rows.count(), 2);
  // The program kept it too: a reload brings the same review back.
  await page.reload();
  await page.locator('#review-message', { hasText: 'Je controle is teruggezet' }).waitFor();
  assert.equal(await rows.count(), 2);
  assert.deepEqual(problems, []);
});
