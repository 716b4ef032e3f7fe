// Thumbnails of the photos under review, asked of the program only for the boxes a view has
// drawn, a few at a time, once a box has been in the page for a moment. A box that left the
// page before its turn (its row scrolled out of the window) is skipped, so a fast scroll
// through thousands of rows asks for the few where it stops. The last few hundred are kept,
// enough to scroll back without asking again. A view may ask for a larger box than the list's
// 120 pixels (the grid's tiles); each box has its own entries, so a list thumbnail never stands
// in for a tile's.
import { h } from './dom.js';
import { rawCall } from './api.js';

const PARALLEL = 3;
const KEEP = 600;
const SETTLE_MS = 150; // rows that pass faster than this are scrolled past, not looked at
const LIST_SIDE = 120; // the program's own thumbnail box
const cache = new Map(); // side + src_path -> data URL, or null when there is none; oldest first
const waiting = []; // [box, src_path, side, when drawn] in the order they were drawn
const landing = new Map(); // side + src_path -> boxes waiting for a fetch under way
let inFlight = 0;
let pumpTimer = null;

const keyOf = (srcPath, side) => `${side} ${srcPath}`;

// Fills the box with the photo's thumbnail fitting side x side pixels, or with a spinner until
// it comes.
export function showThumb(box, srcPath, side = LIST_SIDE) {
  const key = keyOf(srcPath, side);
  if (cache.has(key)) {
    const data = cache.get(key);
    cache.delete(key); // most recently used goes last
    cache.set(key, data);
    draw(box, key, data);
    return;
  }
  draw(box, key, undefined);
  waiting.push([box, srcPath, side, performance.now()]);
  pumpLater(SETTLE_MS);
}

function pumpLater(ms) {
  if (pumpTimer) return;
  pumpTimer = setTimeout(() => {
    pumpTimer = null;
    pump();
  }, ms);
}

function remember(key, data) {
  cache.delete(key);
  cache.set(key, data);
  while (cache.size > KEEP) cache.delete(cache.keys().next().value);
}

function draw(box, key, data) {
  box.replaceChildren();
  if (data) {
    const img = h('img', { src: data, alt: '', decoding: 'async' });
    img.addEventListener('error', () => {
      remember(key, null);
      draw(box, key, null);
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
    const [box, srcPath, side, drawnAt] = waiting[0];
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
    const key = keyOf(srcPath, side);
    if (cache.has(key)) {
      draw(box, key, cache.get(key));
      continue;
    }
    if (landing.has(key)) {
      landing.get(key).add(box);
      continue;
    }
    landing.set(key, new Set([box]));
    inFlight += 1;
    rawCall('get_thumbnail', srcPath, side)
      .then((b64) => (typeof b64 === 'string' && b64 ? `data:image/jpeg;base64,${b64}` : null))
      .catch(() => null)
      .then((data) => {
        remember(key, data);
        for (const box of landing.get(key) ?? []) if (box.isConnected) draw(box, key, data);
        landing.delete(key);
        inFlight -= 1;
        pump();
      });
  }
}
