// One row of the review as a list item: drawn when it comes into the list's window, and painted
// from the row in the store after every change. The item holds no state of its own, so it can be
// dropped when it scrolls away and drawn again the same.
import { h, middleCut } from './dom.js';
import { composedName, inReask, problemOf, rowAttention } from './review-rows.js';
import { showThumb } from './review-thumbs.js';

export function categoryOptions(categories, current) {
  const options = categories.map((category) => h('option', { value: category, selected: category === current, text: category }));
  if (!categories.includes(current)) {
    options.unshift(h('option', { value: current, selected: true, text: `${current} (niet meer in de lijst)` }));
  }
  return options;
}

// actions: { tick(row, checked), category(row, value), name(row, stem), reask(row), remove(row) }
// and categories(): the categories to choose from.
export function renderRow(row, { actions, categories, showThumbs }) {
  const { item } = row;
  const filename = String(item.filename ?? '');
  const warningId = `review-warning-${row.key}`;
  const checkbox = h('input', {
    type: 'checkbox', class: 'row-move', checked: row.checked, 'aria-label': `${filename} verplaatsen`,
    onchange: () => actions.tick(row, checkbox.checked),
  });
  const category = String(item.category ?? '');
  const select = h('select', {
    class: 'row-category', 'aria-label': `Categorie van ${filename}`,
    onchange: () => actions.category(row, select.value),
  }, categoryOptions(categories(), category));
  const input = h('input', {
    type: 'text', class: 'row-name', value: row.stem, spellcheck: 'false', 'aria-label': `Nieuwe naam van ${filename}`,
    'aria-describedby': warningId,
    oninput: () => actions.name(row, input.value),
  });
  let thumb = null;
  if (showThumbs) {
    thumb = h('div', { class: 'thumb' });
    showThumb(thumb, item.src_path);
  }
  const source = String(item.src_path ?? '');
  const li = h('li', { class: 'review-item', dataset: { key: String(row.key) } },
    h('label', { class: 'row-check' }, checkbox),
    thumb,
    h('div', { class: 'review-original' },
      middleCut(filename, 'review-filename'),
      middleCut(source, 'row-sub')),
    h('label', { class: 'review-field review-category' },
      h('span', { class: 'review-field-label', text: 'Categorie' }),
      select),
    h('label', { class: 'review-field review-name' },
      h('span', { class: 'review-field-label', text: 'Nieuwe naam' }),
      h('span', { class: 'name-input' }, input),
      h('span', { class: 'review-warning', id: warningId, hidden: true })),
    h('div', { class: 'row-actions' },
      h('button', {
        type: 'button', class: 'icon-btn icon-reask', title: 'Opnieuw vragen', 'aria-label': `${filename} opnieuw vragen`,
        onclick: () => actions.reask(row),
      }, '↻'),
      h('button', {
        type: 'button', class: 'icon-btn icon-remove', title: 'Uit de lijst halen', 'aria-label': `${filename} uit de lijst halen`,
        onclick: () => actions.remove(row),
      }, '×')));
  paintRow(row, li, categories);
  return li;
}

// The item brought in line with the row: its tick, name, category, warning and busy marks. Only
// what differs is written, so a field being typed in keeps its caret.
export function paintRow(row, li, categories) {
  const checkbox = li.querySelector('.row-move');
  if (checkbox.checked !== row.checked) checkbox.checked = row.checked;
  li.classList.toggle('is-excluded', !row.checked);
  const input = li.querySelector('.row-name');
  if (input.value !== row.stem) input.value = row.stem;
  // A long name is cut off in the field; the tooltip shows it whole, as for the other cut texts.
  input.title = composedName(row);
  const ext = li.querySelector('.name-ext');
  if (!row.ext) ext?.remove();
  else if (!ext) input.after(h('span', { class: 'name-ext', text: row.ext }));
  else if (ext.textContent !== row.ext) ext.textContent = row.ext;
  const select = li.querySelector('.row-category');
  const category = String(row.item.category ?? '');
  if (select.value !== category) {
    select.replaceChildren(...categoryOptions(categories(), category));
    select.value = category;
  }
  const found = rowAttention(row);
  const warning = li.querySelector('.review-warning');
  warning.hidden = !found;
  if (warning.textContent !== (found?.text ?? '')) warning.textContent = found?.text ?? '';
  warning.className = `review-warning is-${found?.kind ?? 'error'}`;
  const problem = Boolean(problemOf(row));
  li.classList.toggle('has-problem', problem);
  input.setAttribute('aria-invalid', String(problem));
  const pending = inReask(row);
  li.classList.toggle('is-pending', pending);
  li.setAttribute('aria-busy', String(pending));
  // Only the photo being asked right now is locked; editing a queued one takes it off the queue.
  input.readOnly = row.reask === 'running';
  select.disabled = row.reask === 'running';
  // aria-disabled, not disabled: a disabled button would drop the keyboard focus.
  li.querySelector('.icon-reask').setAttribute('aria-disabled', String(pending));
}

// Rows whose warning line shows are taller; the list estimates the rows it has not drawn yet by
// this.
export const rowShape = (row) => (rowAttention(row) ? 'warned' : 'plain');
