// Thumbnails for boxes a view has drawn, asked of the program a few at a time and kept for the
// run of the page. A box that left the page before its turn came (its tile scrolled out of the
// window) is passed over, so a fast scroll through 5,000 photos asks only where it stops.
import { h } from './dom.js';
import { rawCall } from './api.js';

const PARALLEL = 3;
const known = new Map(); // src_path -> data URL, or null when there is none
const queue = []; // [box, src_path] in the order they were drawn
const fetching = new Map(); // src_path -> the boxes that wait for it
let pumping = false;

// Fills the box with the photo's thumbnail, or with a spinner until it is known.
export function showThumb(box, srcPath) {
  fill(box, srcPath, known.get(srcPath));
  if (known.has(srcPath)) return;
  queue.push([box, srcPath]);
  // After the view has put the box in the page.
  if (!pumping) {
    pumping = true;
    queueMicrotask(pump);
  }
}

function fill(box, srcPath, data) {
  if (data) {
    const img = h('img', { src: data, alt: '', decoding: 'async' });
    img.addEventListener('error', () => {
      known.set(srcPath, null);
      fill(box, srcPath, null);
    }, { once: true });
    box.replaceChildren(img);
  } else if (data === null) {
    box.replaceChildren(h('span', { class: 'thumb-none', text: 'Geen voorbeeld' }));
  } else {
    box.replaceChildren(h('span', { class: 'thumb-loading', 'aria-hidden': 'true' }));
  }
}

function pump() {
  pumping = false;
  while (fetching.size < PARALLEL && queue.length) {
    const [box, srcPath] = queue.shift();
    if (!box.isConnected) continue;
    if (known.has(srcPath)) fill(box, srcPath, known.get(srcPath));
    else if (fetching.has(srcPath)) fetching.get(srcPath).add(box);
    else fetch(srcPath, box);
  }
}

function fetch(srcPath, box) {
  fetching.set(srcPath, new Set([box]));
  rawCall('get_thumbnail', srcPath)
    .then((b64) => (typeof b64 === 'string' && b64 ? `data:image/jpeg;base64,${b64}` : null), () => null)
    .then((data) => {
      known.set(srcPath, data);
      for (const waiting of fetching.get(srcPath)) if (waiting.isConnected) fill(waiting, srcPath, data);
      fetching.delete(srcPath);
      pump();
    });
}
