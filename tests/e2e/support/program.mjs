// Starting the real program in browser mode, and the local backend, for the browser tests.
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, openPage, repoRoot, startChild, stopChild, tempDir } from './harness.mjs';

// The program keeps its processed-names register beside the executable, so each test runs its
// own copy, with the ui folder linked beside it.
function privateProgram(root) {
  const source = process.env.MIRELUNE_EXE ?? path.join(buildDir, 'mirelune');
  if (!fs.existsSync(source)) throw new Error(`${source} is missing: build first`);
  const dir = path.join(root, 'app');
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, 'mirelune');
  if (!fs.existsSync(exe)) {
    fs.copyFileSync(source, exe);
    fs.chmodSync(exe, 0o755);
    fs.symlinkSync(path.join(repoRoot, 'ui'), path.join(dir, 'ui'));
  }
  return exe;
}

// A test's world: a temporary home, settings folder and folder-dialog answers.
export function makeWorld(name) {
  const root = tempDir(name);
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const choices = path.join(root, 'folder-choices.txt');
  fs.writeFileSync(choices, '');
  return {
    root,
    home,
    appdata: path.join(home, 'appdata'),
    choices,
    // Answers for the coming folder dialogs, one per dialog.
    answerFolders(...folders) {
      fs.appendFileSync(choices, folders.map((f) => `${f}\n`).join(''));
    },
    settingsFile() {
      if (!fs.existsSync(path.join(home, 'appdata'))) return null;
      const dir = fs.readdirSync(path.join(home, 'appdata')).map((d) => path.join(home, 'appdata', d));
      for (const d of dir) {
        const file = path.join(d, 'settings.json');
        if (fs.existsSync(file)) return file;
      }
      return null;
    },
    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// `mirelune --browser --no-open`; resolves with { url, child, stop }.
// With keyring, the program finds a Secret Service of its own, so a sign-in is kept.
export async function startMirelune(world, { backend = null, keyring = false, env = {} } = {}) {
  const useMock = process.env.MIRELUNE_E2E_MOCK === '1';
  let command = useMock ? process.execPath : privateProgram(world.root);
  let args = useMock ? [path.join(repoRoot, 'tests/e2e/support/mock-bridge.mjs')] : ['--browser', '--no-open'];
  if (keyring) {
    args = [command, ...args];
    command = path.join(repoRoot, 'tests/e2e/support/with-keyring.sh');
  }
  const childEnv = {
    HOME: world.home,
    APPDATA: world.appdata,
    MIRELUNE_FOLDER_CHOICES: world.choices,
    MIRELUNE_SUPABASE_URL: backend?.url ?? '',
    MIRELUNE_SUPABASE_ANON_KEY: backend?.key ?? '',
    // Never the developer's own session bus (and so never their keyring).
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/mirelune-e2e-bus',
    ...env,
  };
  const started = startChild(command, args, { env: childEnv });
  const [url] = await started.ready;
  if (!/^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{64}$/.test(url)) {
    await stopChild(started.child);
    throw new Error(`unexpected first line: ${url}`);
  }
  return { url, child: started.child, stderr: started.stderr, stop: () => stopChild(started.child) };
}

// scripts/local-backend on a free port; resolves with { url, key, child, stop }.
export async function startBackend(world, { args = [] } = {}) {
  const data = path.join(world.root, 'backend-data');
  fs.mkdirSync(data, { recursive: true });
  const started = startChild(path.join(repoRoot, 'scripts/local-backend'), ['--port', '0', '--data', data, ...args], {
    pattern: /^MIRELUNE_SUPABASE_(URL|ANON_KEY)=/,
    lines: 2,
    timeoutMs: 60000,
  });
  const lines = await started.ready;
  const value = (name) => lines.find((l) => l.startsWith(`${name}=`))?.slice(name.length + 1);
  return {
    url: value('MIRELUNE_SUPABASE_URL'),
    key: value('MIRELUNE_SUPABASE_ANON_KEY'),
    data,
    child: started.child,
    stop: () => stopChild(started.child),
  };
}

// Fills in and sends the sign-up form from the sign-in screen.
export async function signUp(page, { naam, email, password }) {
  await page.click('text=Nog geen account? Registreren');
  await page.fill('#sign-up-name', naam);
  await page.fill('#sign-up-email', email);
  await page.fill('#sign-up-password', password);
  await page.click('#form-sign-up button[type=submit]');
}

// The local backend answering from the scripted `table`, the program, a page on it and a
// signed-up user with `inbox` as their one inbox folder. The caller stops backend and program.
export async function signedUpWithInbox(browser, world, { table, inbox, email, viewport = null }) {
  const scriptFile = path.join(world.root, `script-${Date.now()}.json`);
  fs.writeFileSync(scriptFile, JSON.stringify(table));
  const backend = await startBackend(world, { args: ['--scripted', scriptFile] });
  const program = await startMirelune(world, { backend });
  const { page, problems } = await openPage(browser, program.url);
  if (viewport) await page.setViewportSize(viewport);
  await page.locator('#form-sign-in').waitFor();
  await signUp(page, { naam: 'Anna de Vries', email, password: 'geheim123' });
  await page.locator('#screen-main').waitFor();
  world.answerFolders(inbox);
  await page.click('#add-folder');
  await page.locator('#folder-list li.row').waitFor();
  return { backend, program, page, problems };
}
