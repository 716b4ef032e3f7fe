// Accounts through the page against the local backend: sign-up, the main view, a reload that
// restores the sign-in from the credential store, sign-out, a wrong password, and a sign-up
// that waits for confirmation.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, screenshot, cleanUpAfter } from './support/harness.mjs';
import { makeWorld, signUp, startBackend, startMirelune } from './support/program.mjs';

test('accounts: sign up, reload, sign out, wrong password', async (t) => {
  const world = makeWorld('accounts');
  const browser = await launchBrowser();
  const backend = await startBackend(world);
  const program = await startMirelune(world, { backend, keyring: true });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();

  await t.test('sign up and see the main view', async () => {
    await signUp(page, { naam: 'Anna de Vries', email: 'Anna@Example.NL', password: 'geheim123' });
    await page.locator('#screen-main').waitFor();
    await page.locator('#account-email', { hasText: 'anna@example.nl' }).waitFor();
    assert.equal(await page.locator('#category-list li.row').count(), 5);
    await screenshot(page, 'b-main-signed-in');
  });

  await t.test('a reload keeps the user signed in', async () => {
    await page.reload();
    await page.locator('#screen-main').waitFor();
    await page.locator('#account-email', { hasText: 'anna@example.nl' }).waitFor();
    assert.equal(await page.locator('#screen-auth').isVisible(), false);
  });

  await t.test('sign out returns to the sign-in screen, also after a reload', async () => {
    await page.click('#sign-out');
    await page.locator('#form-sign-in').waitFor();
    assert.equal(await page.locator('#account').isVisible(), false);
    await page.reload();
    await page.locator('#form-sign-in').waitFor();
  });

  await t.test('a wrong password is refused with the program\'s message', async () => {
    await page.fill('#sign-in-email', 'anna@example.nl');
    await page.fill('#sign-in-password', 'verkeerd1');
    await page.click('#form-sign-in button[type=submit]');
    await page.locator('#auth-message', { hasText: 'E-mailadres of wachtwoord onjuist.' }).waitFor();
    assert.equal(await page.locator('#screen-main').isVisible(), false);
    await screenshot(page, 'b-wrong-password');

    await page.fill('#sign-in-password', 'geheim123');
    await page.click('#form-sign-in button[type=submit]');
    await page.locator('#screen-main').waitFor();
    await page.locator('#account-email', { hasText: 'anna@example.nl' }).waitFor();
  });

  await t.test('a duplicate sign-up shows the program\'s error text', async () => {
    await page.click('#sign-out');
    await page.locator('#form-sign-in').waitFor();
    await signUp(page, { naam: 'Anna', email: 'anna@example.nl', password: 'geheim123' });
    const message = page.locator('#auth-message.is-error');
    await message.waitFor();
    assert.notEqual((await message.textContent()).trim(), '');
    assert.equal(await page.locator('#form-sign-up').isVisible(), true);
  });

  await t.test('a password-reset request is confirmed', async () => {
    await page.click('#form-sign-up >> text=Inloggen');
    await page.click('text=Wachtwoord vergeten?');
    await page.fill('#reset-email', 'anna@example.nl');
    await page.click('#form-reset button[type=submit]');
    await page.locator('#auth-message.is-success', { hasText: 'herstelmail is verstuurd' }).waitFor();
    await screenshot(page, 'b-reset-sent');
  });

  assert.deepEqual(problems, []);
});

test('accounts: a sign-up that waits for confirmation', async (t) => {
  const world = makeWorld('confirm');
  const browser = await launchBrowser();
  const backend = await startBackend(world, { args: ['--confirm-signups'] });
  const program = await startMirelune(world, { backend });
  cleanUpAfter(t, { browser, program, backend, world });
  const { page, problems } = await openPage(browser, program.url);
  await page.locator('#form-sign-in').waitFor();
  await signUp(page, { naam: 'Bram', email: 'bram@example.nl', password: 'geheim123' });
  await page.locator('#auth-message.is-success', { hasText: 'bevestigingsmail' }).waitFor();
  assert.equal(await page.locator('#form-sign-in').isVisible(), true);
  assert.equal(await page.locator('#screen-main').isVisible(), false);
  await screenshot(page, 'b-needs-confirmation');
  assert.deepEqual(problems, []);
});
