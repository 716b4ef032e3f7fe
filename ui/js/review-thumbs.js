// Thumbnails of the review's photos, kept for the run of the page so that the list and the grid
// share what was fetched. The grid asks only for the tiles it draws and takes the question back
// when a tile leaves the view before its turn came, so a fast scroll through 5,000 photos does
// not leave thousands of fetches queued.
import { rawCall } from './api.js';

export const thumbnails = new Map(); // src_path -> data URL, or null when there is none

const PARALLEL = 3;
const waiting = new Map(); // src_path -> callbacks of those who still want it
const queue = [];
const fetching = new Set();

// `ready` is called once the thumbnail (or its absence) is known, unless taken back first.
export function wantThumb(srcPath, ready) {
  if (thumbnails.has(srcPath)) {
    ready();
    return;
  }
  if (!waiting.has(srcPath)) {
    waiting.set(srcPath, new Set());
    queue.push(srcPath);
  }
  waiting.get(srcPath).add(ready);
  pump();
}

export function unwantThumb(srcPath, ready) {
  const callbacks = waiting.get(srcPath);
  if (!callbacks) return;
  callbacks.delete(ready);
  if (callbacks.size === 0 && !fetching.has(srcPath)) waiting.delete(srcPath);
}

// A thumbnail the image element could not show counts as none.
export function thumbFailed(srcPath) {
  thumbnails.set(srcPath, null);
}

function pump() {
  while (fetching.size < PARALLEL && queue.length) {
    const srcPath = queue.shift();
    if (!waiting.has(srcPath) || fetching.has(srcPath)) continue;
    fetching.add(srcPath);
    rawCall('get_thumbnail', srcPath)
      .then((b64) => thumbnails.set(srcPath, typeof b64 === 'string' && b64 ? `data:image/jpeg;base64,${b64}` : null))
      .catch(() => thumbnails.set(srcPath, null))
      .finally(() => {
        fetching.delete(srcPath);
        const callbacks = waiting.get(srcPath) ?? new Set();
        waiting.delete(srcPath);
        for (const ready of callbacks) ready();
        pump();
      });
  }
}
