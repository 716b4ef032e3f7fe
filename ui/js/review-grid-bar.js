// The bar over the grid: how many photos are chosen, and what to do with them at once: another
// category, a tick on or off, a new question, or no choice. Everything goes through the calls
// the list's own rows make (review.js), so the program's checks and the store follow alike.
import { $, h, setMessage } from './dom.js';
import { photoCount } from './format.js';
import { reaskRows, setRowsCategory, setRowsChecked } from './review.js';

let grid; // { chosenRows(), clearChoice(), categories() }

export function initGridBar(context) {
  grid = context;
  const onChosen = (id, act) => $(id).addEventListener('click', () => {
    const chosen = grid.chosenRows();
    if (chosen.length > 0) act(chosen);
  });
  onChosen('grid-apply', applyCategory);
  onChosen('grid-check', (chosen) => setRowsChecked(chosen, true));
  onChosen('grid-uncheck', (chosen) => setRowsChecked(chosen, false));
  onChosen('grid-reask', reaskRows);
  onChosen('grid-clear', () => grid.clearChoice());
}

export function renderGridBar(count) {
  $('grid-chosen').textContent = count ? `${photoCount(count)} gekozen` : 'Kiezen: klik, Ctrl/Shift-klik, pijltjes en spatie.';
  $('grid-chosen').classList.toggle('is-hint', count === 0);
  // aria-disabled, not disabled: a disabled button would drop the keyboard focus.
  for (const id of ['grid-apply', 'grid-check', 'grid-uncheck', 'grid-reask', 'grid-clear']) {
    $(id).setAttribute('aria-disabled', String(count === 0));
  }
  const select = $('grid-category');
  const categories = grid.categories();
  const list = JSON.stringify(categories);
  if (select.dataset.list !== list) {
    const current = select.value;
    select.replaceChildren(...categories.map((category) => h('option', { value: category, text: category })));
    if (categories.includes(current)) select.value = current;
    select.dataset.list = list;
  }
}

function applyCategory(chosen) {
  const category = $('grid-category').value;
  if (!category) return;
  const moved = setRowsCategory(chosen, category);
  const busy = chosen.length - moved.length;
  let text = `${photoCount(moved.length)} ${moved.length === 1 ? 'staat' : 'staan'} nu onder ${category}.`;
  if (busy) text += ` ${photoCount(busy)} ${busy === 1 ? 'wordt' : 'worden'} net opnieuw gevraagd en ${busy === 1 ? 'houdt zijn' : 'houden hun'} categorie.`;
  setMessage($('review-message'), text, busy ? 'warning' : 'success');
}
