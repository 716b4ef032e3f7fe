// The open review as the program keeps it in the settings folder: handed over as it changes, so
// that neither a reload nor the end of the program loses the person's edits. The program offers
// it again only while every photo is still where the analysis found it.
import { call, errorText, rawCall } from './api.js';
import { toast } from './toast.js';

// A change is written at once; the changes that follow within this time (typing, a re-ask
// running through the list) are written together after it.
const SAVE_AFTER_MS = 300;

let snapshot = null; // () => { rows, summary }: the review as it is when the write starts
let timer = null;
let writing = null; // the write under way; writes go one at a time, in order
let warned = false;

export function storeReview(take) {
  snapshot = take;
  if (!timer && !writing) flushReview();
  else timer ??= setTimeout(flushReview, SAVE_AFTER_MS);
}

// Writes what is waiting now; resolves once the program has it.
export async function flushReview() {
  clearTimeout(timer);
  timer = null;
  while (writing) await writing;
  if (!snapshot) return;
  const { rows, summary } = snapshot();
  snapshot = null;
  writing = rawCall('save_review', rows, summary)
    .then(() => {
      warned = false;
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
  while (writing) await writing;
}

// {"review", "expired", "restorable"}: see get_review and restore_review.
export const keptReview = () => call('get_review');
export const restoreDiscardedReview = () => call('restore_review');
