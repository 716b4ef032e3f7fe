// The open review as the program keeps it in the settings folder: handed over as it changes, so
// that neither a reload nor the end of the program loses the person's edits. The program offers
// it again only while every photo is still where the analysis found it.
//
// A change is written at once; the changes that follow it within a moment (typing, a re-ask
// running through the list) are written together. Until the program has them they also wait in
// the tab's session storage, so a reload in that moment hands them over first. That copy is
// made when a write starts and when the page goes, not at every keystroke: for thousands of
// rows it costs tens of milliseconds.
import { call, errorText, rawCall } from './api.js';
import { toast } from './toast.js';

const SAVE_AFTER_MS = 300;
const PENDING = 'mirelune.review.pending';

let snapshot = null; // { rows, summary } not yet handed over
let changes = 0; // counts every change, so a write knows whether a newer one waits
let timer = null;
let writing = null; // the write under way; writes go one at a time, in order
let warned = false;

function keepPending(value) {
  try {
    if (value) sessionStorage.setItem(PENDING, JSON.stringify(value));
    else sessionStorage.removeItem(PENDING);
  } catch {
    // Storage full or switched off: only a reload in the next moment could lose the change.
  }
}

addEventListener('pagehide', () => {
  if (snapshot) keepPending(snapshot);
});

export function storeReview(review) {
  snapshot = review;
  changes += 1;
  if (!timer && !writing) flushReview();
  else timer ??= setTimeout(flushReview, SAVE_AFTER_MS);
}

// Writes what is waiting now; resolves once the program has it.
export async function flushReview() {
  clearTimeout(timer);
  timer = null;
  while (writing) await writing;
  if (!snapshot) return;
  const { rows, summary } = snapshot;
  const upTo = changes;
  keepPending(snapshot);
  snapshot = null;
  writing = rawCall('save_review', rows, summary)
    .then(() => {
      warned = false;
      if (changes === upTo) keepPending(null);
    })
    .catch((error) => {
      // Once, not at every keystroke: the review still lives in this page.
      if (!warned) toast(`De controle kon niet worden bewaard: ${errorText(error)}`, 'error');
      warned = true;
    })
    .finally(() => {
      writing = null;
    });
  await writing;
}

// The review has ended: nothing waiting is written any more, and a write under way has landed
// before the program is told, so it cannot bring the review back afterwards.
export async function endStoredReview() {
  snapshot = null;
  clearTimeout(timer);
  timer = null;
  keepPending(null);
  while (writing) await writing;
}

// {"review", "expired", "restorable"} (get_review), after handing over what a reload cut off.
export async function keptReview() {
  let pending = null;
  try {
    pending = JSON.parse(sessionStorage.getItem(PENDING) ?? 'null');
  } catch {
    pending = null;
  }
  if (Array.isArray(pending?.rows) && pending.summary && typeof pending.summary === 'object') {
    await call('save_review', pending.rows, pending.summary);
  }
  keepPending(null);
  return call('get_review');
}

export const restoreDiscardedReview = () => call('restore_review');
