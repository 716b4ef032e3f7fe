// A stand-in for `mirelune --browser` while developing the page: serves ui/ and answers
// /api/call from an in-memory library. Prints the page address as its first line.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');
const token = crypto.randomBytes(32).toString('hex');
const IMAGE = /.\.(jpe?g|png|webp|bmp)$/i;
const authAvailable = Boolean(process.env.MIRELUNE_SUPABASE_URL);
let nextChoice = 0;

const queue = [];
const logEntries = [];
const push = (event, data) => queue.push({ event, data });
const log = (message, kind = 'info') => { logEntries.push([message, kind]); push('log', { message, kind }); };
const lib = {
  settings: { language: 'nl', add_exif_date: false, create_subfolders: false, detect_duplicates: false,
    show_thumbnails: true, allow_reprocessing: false, output_folder: '' },
  inbox: [], selected: new Set(), categories: ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Overig'],
  locations: {}, session: null, hasUndo: false, processed: 0, tokens: 0,
};
const accounts = new Map();
const count = (dir) => { try { return fs.readdirSync(dir).filter((n) => IMAGE.test(n)).length; } catch { return 0; } };
const state = () => ({
  inbox_folders: [...lib.inbox], selected_inbox_folders: [...lib.selected], categories: [...lib.categories],
  folder_counts: Object.fromEntries(lib.inbox.map((f) => [f, count(f)])),
  cat_counts: Object.fromEntries(lib.categories.filter((c) => lib.inbox.length && lib.locations[c] && count(lib.locations[c])).map((c) => [c, count(lib.locations[c])])),
  category_locations: { ...lib.locations }, stat_processed: lib.processed || null, stat_tokens: lib.tokens || null,
  has_undo: lib.hasUndo, api_configured: Boolean(lib.session), email: lib.session?.email ?? null,
  settings: { ...lib.settings },
});
const choose = () => {
  const file = process.env.MIRELUNE_FOLDER_CHOICES;
  const lines = file ? fs.readFileSync(file, 'utf8').split('\n') : [];
  const line = lines.length - 1 > nextChoice ? lines[nextChoice++] : '';
  return line || null;
};
const unavailable = (event) => { if (authAvailable) return false; later(() => push(event, { ok: false, error: 'Auth-module niet beschikbaar.' })); return true; };
const later = (fn, ms = 150) => setTimeout(fn, ms);

const methods = {
  get_init_state: () => (lib.session ? { needs_login: false, ...state() } : { needs_login: true }),
  sign_up: (email, password, naam = '') => {
    if (unavailable('signUpResult')) return true;
    later(() => {
      if (password.length < 6) push('signUpResult', { ok: false, error: 'Wachtwoord moet minimaal 6 tekens zijn.' });
      else if (accounts.has(email)) push('signUpResult', { ok: false, error: 'Dit e-mailadres is al geregistreerd.' });
      else { accounts.set(email, { password, naam }); lib.session = { email }; push('signUpResult', { ok: true, needs_confirmation: false, state: state() }); }
    });
    return true;
  },
  sign_in: (email, password) => {
    if (unavailable('signInResult')) return true;
    later(() => {
      if (accounts.get(email)?.password !== password) push('signInResult', { ok: false, error: 'E-mailadres of wachtwoord onjuist.' });
      else { lib.session = { email }; push('signInResult', { ok: true, state: state() }); }
    });
    return true;
  },
  request_password_reset: () => { if (unavailable('passwordResetResult')) return true; later(() => push('passwordResetResult', { ok: true })); return true; },
  sign_out: () => { lib.session = null; return null; },
  get_state: () => state(),
  select_item: () => state(),
  toggle_inbox_folder: (folder, checked) => { if (checked) lib.selected.add(folder); else lib.selected.delete(folder); return state(); },
  add_inbox_folder: () => { const f = choose(); if (f && !lib.inbox.includes(f)) { lib.inbox.push(f); lib.selected.add(f); } return state(); },
  remove_inbox_folder: (folder) => { lib.inbox = lib.inbox.filter((f) => f !== folder); lib.selected.delete(folder); return state(); },
  add_category: (name = '') => { const n = String(name ?? '').trim(); if (n && !lib.categories.includes(n)) lib.categories.push(n); return state(); },
  remove_category: (cat) => { lib.categories = lib.categories.filter((c) => c !== cat); delete lib.locations[cat]; return state(); },
  change_category_location: (cat) => { const f = choose(); if (f) lib.locations[cat] = f; return state(); },
  start_analyze: () => {
    const folders = lib.inbox.filter((f) => lib.selected.has(f));
    if (!folders.length) return { error: 'Geen inbox-mappen geselecteerd' };
    const found = folders.flatMap((f) => { try { return fs.readdirSync(f).sort().filter((n) => IMAGE.test(n)).map((n) => [f, n]); } catch { return []; } });
    later(() => {
      if (!found.length) { log("Geen foto's gevonden in de geselecteerde mappen."); push('analyzeError', { message: "Geen foto's gevonden" }); return; }
      push('progress', { value: 0, total: found.length, label: "Foto's analyseren...", phase: 'analyze' });
      const results = found.map(([f, n], i) => {
        push('progress', { value: i + 1, total: found.length, label: `${i + 1}/${found.length} geanalyseerd`, phase: 'analyze' });
        const ext = n.slice(n.lastIndexOf('.')).toLowerCase();
        return { filename: n, src_path: path.join(f, n), parent_folder: path.dirname(f),
          category: lib.categories[i % lib.categories.length], new_name: `foto_nummer_${i + 1}${ext}`, tokens_used: 100 + i };
      });
      push('reviewReady', { results });
    }, 300);
    return { started: true };
  },
  cancel_analyze: () => null,
  confirm_review: (items) => {
    lib.review = null; lib.discarded = null;
    later(() => {
      push('progress', { value: 0, total: items.length, label: "Foto's verplaatsen...", phase: 'move' });
      let tokens = 0;
      items.forEach((it, i) => { log(`Verplaatst: ${it.filename} \u2192 ${it.category}/${it.new_name}`, 'accent'); tokens += it.tokens_used || 0;
        push('progress', { value: i + 1, total: items.length, label: `${i + 1}/${items.length} verplaatst`, phase: 'move' }); });
      lib.processed = items.length; lib.tokens = tokens; lib.hasUndo = items.length > 0;
      if (items.length) log(`Klaar! ${items.length} foto's verwerkt, ${tokens} tokens gebruikt.`, 'success');
      push('moveComplete', state());
    });
    return { started: true };
  },
  cancel_review: () => { if (lib.review) lib.discarded = lib.review; lib.review = null; push('log', { message: 'Geannuleerd', kind: 'info' }); return null; },
  save_review: (rows, summary) => { lib.review = rows.length ? { rows, summary } : null; return null; },
  get_review: () => ({ review: lib.review ?? null, expired: false, restorable: lib.discarded?.rows.length ?? 0 }),
  restore_review: () => { const review = lib.discarded ?? null; lib.discarded = null; if (review) lib.review = review; return { review, expired: false, restorable: 0 }; },
  apply_name_options: (items) => ({ updated: items }),
  rename_selection: (items) => ({ updated: items.map((it) => ({ ...it, new_name: `nieuw_voorstel_${it.filename.slice(0, it.filename.lastIndexOf('.'))}${it.filename.slice(it.filename.lastIndexOf('.')).toLowerCase()}` })) }),
  check_destinations: (items) => ({ results: items.map((it) => ({ dest_dir: path.join(it.parent_folder, it.category), exists: false })) }),
  undo: () => { lib.hasUndo = false; log('Ongedaan gemaakt: 0 bestand(en) teruggeplaatst.', 'success'); return state(); },
  get_settings: () => ({ ...lib.settings }),
  save_setting: (key, value) => { lib.settings[key] = value; return null; },
  select_output_folder: () => { const f = choose(); if (f) lib.settings.output_folder = f; return { ...lib.settings }; },
  clear_output_folder: () => { lib.settings.output_folder = ''; return { ...lib.settings }; },
  clear_processed: () => null,
  get_log: () => logEntries.map((e) => [...e]),
  open_folder: (kind, name) => { console.error(`open_folder ${kind} ${name ?? ''}`); return name || '/'; },
  get_thumbnail: (p) => { try { const b = fs.readFileSync(p); return b.length < 300000 && /\.jpe?g$/i.test(p) ? b.toString('base64') : null; } catch { return null; } },
  poll_events: () => queue.splice(0, queue.length),
};

const BRIDGE_JS = `(() => {
  const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
  const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': token }, body: JSON.stringify(body) });
  window.mirelune = { call: async (method, ...args) => {
    const r = await post('/api/call', { method, args });
    const a = await r.json();
    if (!a.ok) throw new Error(a.error);
    return a.result;
  } };
  window.addEventListener('load', () => post('/api/loaded', {}));
})();`;
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.ico': 'image/x-icon', '.svg': 'image/svg+xml' };

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const headers = { 'Cache-Control': 'no-store', 'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'" };
  if (req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.headers['x-mirelune-token'] !== token) { res.writeHead(403); res.end(); return; }
      if (url.pathname === '/api/loaded') { later(() => push('initState', methods.get_init_state()), 50); res.writeHead(200); res.end('{}'); return; }
      let answer;
      try {
        const { method, args = [] } = JSON.parse(body);
        if (!Object.hasOwn(methods, method)) throw new Error(`Onbekende methode: ${method}`);
        answer = { ok: true, result: methods[method](...args) ?? null };
      } catch (e) { answer = { ok: false, error: String(e.message) }; }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
    return;
  }
  if (url.pathname === '/bridge.js') { res.writeHead(200, { ...headers, 'Content-Type': TYPES['.js'] }); res.end(BRIDGE_JS); return; }
  const file = path.join(uiDir, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
  if (!file.startsWith(uiDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) { res.writeHead(404); res.end('Not found'); return; }
  res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}/index.html#token=${token}\n`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
