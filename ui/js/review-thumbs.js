// Thumbnails of the photos under review, asked of the program only for the boxes a view has
// drawn, a few at a time, once a box has been in the page for a moment. A box that left the
// page before its turn (its row scrolled out of the window) is skipped, so a fast scroll
// through thousands of rows asks for the few where it stops. The last few hundred are kept,
// enough to scroll back without asking again.
import { h } from './dom.js';
import { rawCall } from './api.js';

const PARALLEL = 3;
const KEEP = 600;
const SETTLE_MS = 150; // rows that pass faster than this are scrolled past, not looked at
const cache = new Map(); // src_path -> data URL, or null when there is none; oldest first
const waiting = []; // [box, src_path, when drawn] in the order they were drawn
const landing = new Map(); // src_path -> boxes waiting for a fetch under way
let inFlight = 0;
let pumpTimer = null;

// Fills the box with the photo's thumbnail, or with a spinner until it comes.
export function showThumb(box, srcPath) {
  if (cache.has(srcPath)) {
    const data = cache.get(srcPath);
    cache.delete(srcPath); // most recently used goes last
    cache.set(srcPath, data);
    draw(box, srcPath, data);
    return;
  }
  draw(box, srcPath, undefined);
  waiting.push([box, srcPath, performance.now()]);
  pumpLater(SETTLE_MS);
}

function pumpLater(ms) {
  if (pumpTimer) return;
  pumpTimer = setTimeout(() => {
    pumpTimer = null;
    pump();
  }, ms);
}

function remember(srcPath, data) {
  cache.delete(srcPath);
  cache.set(srcPath, data);
  while (cache.size > KEEP) cache.delete(cache.keys().next().value);
}

function draw(box, srcPath, data) {
  box.replaceChildren();
  if (data) {
    const img = h('img', { src: data, alt: '', decoding: 'async' });
    img.addEventListener('error', () => {
      remember(srcPath, null);
      draw(box, srcPath, null);
    }, { once: true });
    box.append(img);
  } else if (data === null) {
    box.append(h('span', { class: 'thumb-none', text: 'Geen voorbeeld' }));
  } else {
    box.append(h('span', { class: 'thumb-loading', 'aria-hidden': 'true' }));
  }
}

function pump() {
  while (inFlight < PARALLEL && waiting.length) {
    const [box, srcPath, drawnAt] = waiting[0];
    if (!box.isConnected) {
      waiting.shift(); // scrolled past
      continue;
    }
    const wait = drawnAt + SETTLE_MS - performance.now();
    if (wait > 0) {
      pumpLater(wait);
      return;
    }
    waiting.shift();
    if (cache.has(srcPath)) {
      draw(box, srcPath, cache.get(srcPath));
      continue;
    }
    if (landing.has(srcPath)) {
      landing.get(srcPath).add(box);
      continue;
    }
    landing.set(srcPath, new Set([box]));
    inFlight += 1;
    rawCall('get_thumbnail', srcPath)
      .then((b64) => (typeof b64 === 'string' && b64 ? `data:image/jpeg;base64,${b64}` : null))
      .catch(() => null)
      .then((data) => {
        remember(srcPath, data);
        for (const box of landing.get(srcPath) ?? []) if (box.isConnected) draw(box, srcPath, data);
        landing.delete(srcPath);
        inFlight -= 1;
        pump();
      });
  }
}
