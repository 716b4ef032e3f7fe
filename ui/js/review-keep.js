// A review that outlived the page or the program is opened again, and one that was thrown
// away can be brought back from the main view until a new analysis starts. The program keeps
// both (review-store.js) and says whether their photos are still in place.
import { $ } from './dom.js';
import { showOutcome } from './main-view.js';
import { keptReview, restoreDiscardedReview } from './review-store.js';
import { reviewActive } from './review.js';

let ctx;

export function initReviewKeep(context) {
  ctx = context;
  $('restore-review').addEventListener('click', restore);
  // The program forgets the review thrown away once a new analysis has started.
  $('start-analyze').addEventListener('click', () => showRestorable(0));
}

// After the main view is shown: the open review, word of one whose photos moved, or the way
// back to one thrown away.
export async function offerKeptReview() {
  const answer = await keptReview();
  if (!answer.ok || ctx.screen !== 'main' || ctx.analyzing || ctx.moving || reviewActive()) return;
  const { review, expired, restorable } = answer.value ?? {};
  if (review) {
    ctx.openSavedReview(review, 'Je controle is teruggezet zoals je hem achterliet.');
    return;
  }
  if (expired) {
    showOutcome('De bewaarde controle is vervallen: niet alle foto\'s staan nog waar ze stonden. Start de analyse opnieuw.', 'info');
  }
  showRestorable(Number(restorable) || 0);
}

// The review screen was left by "Weggooien".
export function reviewDiscarded(count) {
  showOutcome(`${count === 1 ? 'Het voorstel is' : `De ${count} voorstellen zijn`} weggegooid. Tot je een nieuwe analyse start, kun je ${count === 1 ? 'het' : 'ze'} terughalen.`, 'info');
  showRestorable(count);
}

function showRestorable(count) {
  $('restore-review-row').hidden = count <= 0;
  $('restore-review').textContent = `Voorstellen terughalen (${count})`;
}

async function restore() {
  const answer = await restoreDiscardedReview();
  if (!answer.ok) return;
  showRestorable(0);
  const { review, expired } = answer.value ?? {};
  if (review) {
    ctx.openSavedReview(review, 'De voorstellen zijn teruggehaald zoals je ze achterliet.');
  } else {
    showOutcome(expired
      ? 'De voorstellen kunnen niet terug: niet alle foto\'s staan nog waar ze stonden.'
      : 'Er zijn geen weggegooide voorstellen meer om terug te halen.', 'info');
    $('analyze-title').focus();
  }
}
