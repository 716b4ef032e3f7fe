// A sign-in on a desktop without a keyring, against the local backend: the program says once
// that the sign-in will not be remembered, a reload keeps the session it holds, and a refusal
// of the program reaches the page in its own words.
import test from 'node:test';
import assert from 'node:assert/strict';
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
