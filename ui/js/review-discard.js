// The question before a review is thrown away. Resolves true only when the person chose
// "Weggooien"; Escape and "Terug naar de controle" keep the review.
import { $ } from './dom.js';

export function askDiscard(count) {
  const dialog = $('discard-dialog');
  $('discard-title').textContent = count === 1 ? 'Het voorstel weggooien?' : `Alle ${count} voorstellen weggooien?`;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'discard'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
    // The safe choice has the focus, so a hasty Enter keeps the review.
    $('discard-keep').focus();
  });
}

export function initDiscard() {
  $('discard-keep').addEventListener('click', () => $('discard-dialog').close('keep'));
  $('discard-confirm').addEventListener('click', () => $('discard-dialog').close('discard'));
}
