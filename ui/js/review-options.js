// The options during a review. "Opties…" opens the main view's own options card in a dialog
// (the same switches, saved the same way), and what a change means for the rows follows: the
// date option re-names them by the program's naming, the folder options make the program check
// the destinations again, the thumbnail option redraws the list.
import { $, setMessage } from './dom.js';
import { call } from './api.js';
import { isOn, photoCount } from './format.js';
import { giveRowNames, recheckAllDestinations, redrawReview, reviewActive, reviewRows, rowName } from './review.js';

let ctx;
let home = null; // where the options card lives in the main view

export function initReviewOptions(context) {
  ctx = context;
  const dialog = $('review-options-dialog');
  $('review-options-open').addEventListener('click', () => {
    const card = $('card-options');
    home = { parent: card.parentNode, next: card.nextSibling };
    $('review-options-slot').append(card);
    dialog.showModal();
  });
  $('review-options-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    if (home) home.parent.insertBefore($('card-options'), home.next);
    home = null;
    $('review-options-open').focus();
  });
  document.addEventListener('mirelune:setting', (event) => {
    if (reviewActive()) settingChanged(event.detail?.key);
  });
}

function settingChanged(key) {
  if (key === 'add_exif_date') renameForDates();
  else if (key === 'show_thumbnails') redrawReview();
  else if (key === 'create_subfolders' || key === 'output_folder') recheckAllDestinations();
}

let asked = 0;

async function renameForDates() {
  const ticket = ++asked;
  // A photo being re-asked gets its name by the new setting from the re-ask itself.
  const rows = reviewRows().filter((row) => row.reask !== 'running');
  const sent = rows.map((row) => ({ ...row.item, new_name: rowName(row) }));
  const message = $('review-message');
  setMessage(message, 'De namen worden aangepast aan de datumoptie…', 'info');
  const answer = await call('apply_name_options', sent);
  if (ticket !== asked) return; // a later change of the option answers instead
  if (!answer.ok) {
    setMessage(message, '');
    return;
  }
  const updated = Array.isArray(answer.value?.updated) ? answer.value.updated : [];
  const live = new Set(reviewRows());
  const changes = [];
  rows.forEach((row, i) => {
    const fresh = updated[i];
    if (!fresh || typeof fresh.new_name !== 'string' || fresh.new_name === sent[i].new_name) return;
    // What the person changed in the meantime stays.
    if (!live.has(row) || rowName(row) !== sent[i].new_name || row.item.category !== sent[i].category) return;
    changes.push([row, fresh]);
  });
  giveRowNames(changes);
  const n = changes.length;
  let text;
  if (n === 0) text = 'Geen naam veranderde: deze foto\'s hebben geen opnamedatum, of hun namen waren al zo.';
  else if (isOn(ctx.state?.settings?.add_exif_date)) text = `De opnamedatum staat nu vóór de naam van ${photoCount(n)}.`;
  else text = `De opnamedatum is uit de naam van ${photoCount(n)} gehaald.`;
  setMessage(message, text, n ? 'success' : 'info');
}
