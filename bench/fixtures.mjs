// What the page benchmarks set up: an inbox of many small photos and a history that put photos
// in their category folders, as the program writes it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// `count` copies of one small JPEG, foto_00000.jpg onwards.
export function makeInbox(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, 'foto_00000.jpg');
  execFileSync('convert', ['-size', '64x48', 'gradient:#2d6a4f-#b7e4c7', first]);
  for (let i = 1; i < count; i += 1) fs.copyFileSync(first, path.join(dir, `foto_${String(i).padStart(5, '0')}.jpg`));
}

const CATEGORIES = ['Familie', 'Vakantie', 'Natuur', 'Feest', 'Overig'];

// `batches` batches of `perBatch` photos, each photo in its category folder under Fotos; the
// history file's size in bytes.
export function makeHistory(world, batches, perBatch) {
  const photos = path.join(world.root, 'Fotos');
  for (const c of CATEGORIES) fs.mkdirSync(path.join(photos, c), { recursive: true });
  const list = [];
  for (let b = 0; b < batches; b += 1) {
    const moves = [];
    for (let i = 0; i < perBatch; i += 1) {
      const n = b * perBatch + i;
      const category = CATEGORIES[n % CATEGORIES.length];
      const now = path.join(photos, category, `2024-03 wandeling door het bos bij de beek ${String(n).padStart(5, '0')}.jpg`);
      const text = `foto ${n}`;
      fs.writeFileSync(now, text);
      moves.push({
        original: path.join(photos, `Inbox ${b % 3}`, `IMG_20240301_${String(n).padStart(6, '0')}.jpg`),
        new: now,
        size: text.length,
        head: '0123456789abcdef',
        state: 'in_place',
      });
    }
    const when = new Date(Date.UTC(2024, 0, 1) + b * 86400000).toISOString().replace(/\.\d+Z$/, 'Z');
    list.push({ id: `batch${String(b).padStart(3, '0')}`, when, moves });
  }
  const settings = path.join(world.appdata, 'BeeldSchikker');
  fs.mkdirSync(settings, { recursive: true });
  const file = path.join(settings, 'history.json');
  fs.writeFileSync(file, `${JSON.stringify({ batches: list })}\n`);
  return fs.statSync(file).size;
}

// Scrolls the page to its end, `step` pixels a frame: the frame times and their p95, how many
// different `selector` items (by their data-key) were in the page on the way, and the most at
// once.
export async function scrollToEnd(page, selector, step = 600) {
  const found = await page.evaluate(async ([items, by]) => {
    const deltas = [];
    const keys = new Set();
    let most = 0;
    let last = performance.now();
    for (let i = 0; i < 20000; i += 1) {
      await new Promise(requestAnimationFrame);
      const now = performance.now();
      deltas.push(now - last);
      last = now;
      const drawn = document.querySelectorAll(items);
      most = Math.max(most, drawn.length);
      for (const el of drawn) keys.add(el.dataset.key);
      if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 2) break;
      window.scrollBy(0, by);
    }
    return { frames: deltas.slice(1), seen: keys.size, most };
  }, [selector, step]);
  const sorted = [...found.frames].sort((a, b) => a - b);
  return { ...found, p95: sorted[Math.floor(sorted.length * 0.95)], max: sorted.at(-1) ?? 0 };
}
