// The installed Windows program under wine, end to end: a silent install, the program in
// browser mode against the Linux local backend, driven through its bridge as the page would
// drive it (sign up, an inbox on one drive letter, analyse, confirm into categories on another
// drive letter, undo), then a silent uninstall that leaves no program file behind.
//   MIRELUNE_WIN_INSTALLER  the installer to test
//   WINEPREFIX              the wine prefix to install into (scripts/test-windows makes it)
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, screenshot, startChild, stopChild } from '../e2e/support/harness.mjs';
import { makeWorld, startBackend } from '../e2e/support/program.mjs';

const installer = process.env.MIRELUNE_WIN_INSTALLER;
const prefix = process.env.WINEPREFIX;
const programDir = path.join(prefix ?? '', 'drive_c', 'Program Files', 'Mirelune');
const shortcut = path.join(prefix ?? '', 'drive_c', 'ProgramData', 'Microsoft', 'Windows', 'Start Menu',
  'Programs', 'Mirelune.lnk');
// As wine writes it in system.reg, with doubled backslashes.
const uninstallKey = '[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Mirelune]';
const registered = () => fs.readFileSync(path.join(prefix, 'system.reg'), 'latin1').includes(uninstallKey);

// The answers of the scripted classifier, one per photo in whatever order the workers ask.
const SCRIPT = {
  sequence: [
    { output: 'Categorie: Natuur | Naam: bos in de herfst', tokens_used: 100 },
    { output: 'Categorie: Vakantie | Naam: strand met parasols', tokens_used: 100 },
    { output: 'Categorie: Familie | Naam: oma bij de taart', tokens_used: 100 },
  ],
};
const PHOTOS = [
  ['IMG_0001.jpg', 'gradient:#2d6a4f-#b7e4c7'],
  ['Vakantie 2023.jpg', 'gradient:#0077b6-#ffd166'],
  ['IMG_0003.png', 'gradient:#e76f51-#f4a261'],
];

const wine = (...args) => execFileSync('wine', args, { stdio: ['ignore', 'pipe', 'pipe'] });
// Waits until every wine process of the prefix has ended (an uninstaller runs from a copy of
// itself and returns before it is done).
const wineIdle = () => execFileSync('wineserver', ['--wait']);
const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function listFiles(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true })
    .map((rel) => path.join(root, rel))
    .filter((p) => fs.statSync(p).isFile());
}

// A drive letter of the prefix on a Linux folder; removed again at the end.
function mapDrive(t, letter, folder) {
  fs.mkdirSync(folder, { recursive: true });
  const link = path.join(prefix, 'dosdevices', `${letter}:`);
  fs.rmSync(link, { force: true });
  fs.symlinkSync(folder, link);
  t.after(() => fs.rmSync(link, { force: true }));
}

// The bridge as the page's script uses it: POST /api/call with the run's token.
function bridgeOf(url) {
  const { origin, hash } = new URL(url);
  const token = hash.slice('#token='.length);
  const post = async (route, body) => {
    const res = await fetch(`${origin}${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': token },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${route} answered ${res.status}`);
    return res.json();
  };
  const page = 'wine-e2e';
  const seen = [];
  return {
    loaded: () => post('/api/loaded', { page }),
    async call(method, ...args) {
      const answer = await post('/api/call', { method, args });
      assert.equal(answer.ok, true, `${method}: ${answer.error}`);
      return answer.result;
    },
    // The next event of that name, polled as the page polls for its events.
    async event(name, timeoutMs = 60000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const index = seen.findIndex((e) => e.event === name);
        if (index >= 0) return seen.splice(index, 1)[0].data;
        if (Date.now() > until) throw new Error(`no ${name} event; seen: ${seen.map((e) => e.event)}`);
        const answer = await post('/api/call', { method: 'poll_events', args: [page] });
        seen.push(...answer.result);
        if (answer.result.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
  };
}

test('the installed Windows program under wine: file and undo across drives', { skip: !installer || !prefix }, async (t) => {
  const world = makeWorld('wine');
  t.after(() => world.cleanup());
  const inboxDrive = path.join(world.root, 'drive-i');
  // The categories on another file system where there is one, so the moves cross a real volume.
  const shm = fs.existsSync('/dev/shm') && fs.statSync('/dev/shm').dev !== fs.statSync(world.root).dev;
  const outputDrive = shm ? fs.mkdtempSync('/dev/shm/mirelune-wine-out-') : path.join(world.root, 'drive-o');
  t.after(() => fs.rmSync(outputDrive, { recursive: true, force: true }));
  mapDrive(t, 'i', inboxDrive);
  mapDrive(t, 'o', outputDrive);

  const inbox = path.join(inboxDrive, 'Inbox');
  fs.mkdirSync(inbox, { recursive: true });
  for (const [name, fill] of PHOTOS) execFileSync('convert', ['-size', '320x240', fill, path.join(inbox, name)]);
  const originals = new Map(PHOTOS.map(([name]) => [name, sha(path.join(inbox, name))]));

  await t.test('installs silently', () => {
    wine(installer, '/S');
    wineIdle();
    for (const file of ['mirelune.exe', 'uninstall.exe', path.join('ui', 'index.html'), path.join('ui', 'app.js')]) {
      assert.ok(fs.existsSync(path.join(programDir, file)), `${file} is installed`);
    }
    assert.ok(fs.existsSync(shortcut), 'the Start-menu entry is there');
    assert.ok(registered(), 'the uninstall entry is there');
  });

  const scriptFile = path.join(world.root, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  t.after(() => backend.stop());

  // The folder dialog's answers: the inbox, then the place for the category folders.
  const choices = path.join(world.root, 'choices.txt');
  fs.writeFileSync(choices, 'I:\\Inbox\r\nO:\\Gesorteerd\r\n');
  fs.mkdirSync(path.join(outputDrive, 'Gesorteerd'));
  // A clean user: no settings, journal or sign-in of an earlier run.
  const roaming = path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Roaming', 'BeeldSchikker');
  fs.rmSync(roaming, { recursive: true, force: true });

  const startProgram = () => startChild('wine', ['C:\\Program Files\\Mirelune\\mirelune.exe', '--no-open'], {
    env: {
      MIRELUNE_SUPABASE_URL: backend.url,
      MIRELUNE_SUPABASE_ANON_KEY: backend.key,
      MIRELUNE_FOLDER_CHOICES: `Z:${choices.replaceAll('/', '\\')}`,
    },
    timeoutMs: 60000,
  });
  const started = startProgram();
  let program = started.child;
  t.after(() => stopChild(program));
  const [url] = await started.ready;
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{64}$/);
  const bridge = bridgeOf(url);

  await t.test('serves the page and refuses a call without the token', async () => {
    const { origin } = new URL(url);
    const page = await fetch(`${origin}/index.html`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<html/i);
    const refused = await fetch(`${origin}/api/call`, { method: 'POST', body: '{"method":"get_state"}' });
    assert.equal(refused.status, 403);
  });

  await t.test('a second start prints the first one\'s address and ends', async () => {
    const second = startProgram();
    const [address] = await second.ready;
    const code = second.child.exitCode ?? (await new Promise((resolve) => second.child.once('exit', resolve)));
    assert.equal(address, url);
    assert.equal(code, 0);
    assert.match(second.stderr(), /Mirelune draait al/);
    assert.equal(program.exitCode, null, 'the first copy still runs');
  });

  await t.test('the page loads in a browser from the Windows server', async () => {
    // Its scripts, styles and images over kept-alive connections, as a browser asks for them.
    const browser = await launchBrowser();
    try {
      const { page, problems } = await openPage(browser, url);
      await page.locator('#form-sign-in').waitFor();
      await screenshot(page, 'windows-sign-in');
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });

  await t.test('signs up', async () => {
    await bridge.loaded();
    await bridge.event('initState');
    assert.equal(await bridge.call('sign_up', 'anna@example.nl', 'geheim123', 'Anna de Vries'), true);
    const result = await bridge.event('signUpResult');
    assert.equal(result.ok, true, result.error);
  });

  let review;
  await t.test('adds the inbox on I: and analyses it', async () => {
    const state = await bridge.call('add_inbox_folder');
    assert.deepEqual(state.inbox_folders, ['I:\\Inbox']);
    const settings = await bridge.call('select_output_folder');
    assert.equal(settings.output_folder, 'O:\\Gesorteerd');
    const started = await bridge.call('start_analyze');
    assert.equal(started.error, undefined, started.error);
    review = await bridge.event('reviewReady');
    assert.equal(review.results.length, PHOTOS.length);
    assert.deepEqual(review.results.map((r) => r.category).sort(), ['Familie', 'Natuur', 'Vakantie']);
  });

  await t.test('files the photos into their categories on O:', async () => {
    await bridge.call('confirm_review', review.results);
    await bridge.event('moveComplete');
    assert.deepEqual(fs.readdirSync(inbox), []);
    for (const item of review.results) {
      const filed = path.join(outputDrive, 'Gesorteerd', item.category, item.new_name);
      assert.ok(fs.existsSync(filed), `${item.filename} → ${filed}`);
      assert.equal(sha(filed), originals.get(item.filename));
    }
  });

  await t.test('undo puts every photo back as it was', async () => {
    const state = await bridge.call('undo');
    assert.equal(state.has_undo, false);
    assert.deepEqual(fs.readdirSync(inbox).sort(), [...originals.keys()].sort());
    for (const [name, digest] of originals) assert.equal(sha(path.join(inbox, name)), digest, name);
    assert.deepEqual(listFiles(path.join(outputDrive, 'Gesorteerd')), []);
    await bridge.call('sign_out');
  });

  await stopChild(program);
  program = null;

  await t.test('uninstalls silently and leaves no program file', () => {
    wine(path.join(programDir, 'uninstall.exe'), '/S');
    wineIdle();
    assert.equal(fs.existsSync(programDir), false, `${programDir} is gone`);
    assert.equal(fs.existsSync(shortcut), false, 'the Start-menu entry is gone');
    assert.ok(!registered(), 'the uninstall entry is gone');
  });
});
