// The review screen: proposals of one analysis, edited and confirmed by the user.
import { h, $, setMessage } from './dom.js';
import { call, rawCall } from './api.js';
import { isOn, photoCount } from './format.js';
import { fileNameFromCreative, lowerExtension, nameProblem, splitName, uniqueName } from './naming.js';

let ctx;
let rows = [];
let nextKey = 1;
let busy = false;
const thumbnails = new Map(); // src_path -> data URL or null
let observer = null;
let thumbQueue = [];
let thumbsInFlight = 0;
const THUMB_PARALLEL = 3;

export function initReview(context) {
  ctx = context;
  $('review-all').addEventListener('click', () => setAllChecked(true));
  $('review-none').addEventListener('click', () => setAllChecked(false));
  $('review-reask').addEventListener('click', reask);
  $('review-confirm').addEventListener('click', confirm);
  $('review-cancel').addEventListener('click', cancel);
}

export function startReview(results) {
  rows = (Array.isArray(results) ? results : [])
    .filter((item) => item && typeof item === 'object')
    .map((item) => makeRow(structuredClone(item)));
  busy = false;
  thumbQueue = [];
  setMessage($('review-message'), '');
  renderList();
}

function makeRow(item) {
  const filename = String(item.filename ?? '');
  const { stem, ext } = splitName(String(item.new_name ?? ''), filename);
  return { key: nextKey++, item, stem, ext, checked: true, pending: false };
}

function composedName(row) {
  return row.stem + row.ext;
}

function problemOf(row) {
  if (row.stem === '') return 'Vul een naam in.';
  return nameProblem(composedName(row));
}

function keptRows() {
  return rows.filter((row) => row.checked);
}

function destinationKey(row) {
  return `${row.item.category}\u0000${row.item.new_name}`;
}

// A second photo with the same name in the same category would not be moved.
function duplicateKeys() {
  const seen = new Map();
  for (const row of keptRows()) seen.set(destinationKey(row), (seen.get(destinationKey(row)) ?? 0) + 1);
  return new Set([...seen].filter(([, n]) => n > 1).map(([key]) => key));
}

function renderList() {
  observer?.disconnect();
  const showThumbs = isOn(ctx.state?.settings?.show_thumbnails);
  observer = showThumbs && 'IntersectionObserver' in window
    ? new IntersectionObserver(onVisible, { rootMargin: '300px' })
    : null;
  const list = $('review-list');
  list.classList.toggle('no-thumbs', !showThumbs);
  list.replaceChildren(...rows.map((row) => renderRow(row, showThumbs)));
  if (rows.length === 0) {
    list.append(h('li', { class: 'row-empty', text: 'Er zijn geen voorstellen meer over. Kies Annuleren om terug te gaan.' }));
  }
  refreshWarnings();
  renderToolbar();
}

function categoryOptions(current) {
  const categories = [...(ctx.state?.categories ?? [])];
  const options = categories.map((category) => h('option', { value: category, selected: category === current, text: category }));
  if (!categories.includes(current)) {
    options.unshift(h('option', { value: current, selected: true, text: `${current} (niet meer in de lijst)` }));
  }
  return options;
}

function renderRow(row, showThumbs) {
  const { item } = row;
  const checkbox = h('input', {
    type: 'checkbox', checked: row.checked, 'aria-label': `${item.filename} meenemen`,
    onchange: () => {
      row.checked = checkbox.checked;
      li.classList.toggle('is-excluded', !row.checked);
      refreshWarnings();
      renderToolbar();
    },
  });
  const select = h('select', {
    'aria-label': `Categorie van ${item.filename}`,
    onchange: () => {
      item.category = select.value;
      refreshWarnings();
    },
  }, categoryOptions(String(item.category ?? '')));
  const input = h('input', {
    type: 'text', value: row.stem, spellcheck: 'false', 'aria-label': `Nieuwe naam van ${item.filename}`,
    oninput: () => {
      row.stem = input.value;
      item.new_name = composedName(row);
      refreshWarnings();
      renderToolbar();
    },
  });
  let thumb = null;
  if (showThumbs) {
    thumb = h('div', { class: 'thumb', dataset: { key: String(row.key) } });
    drawThumb(thumb, item.src_path);
    if (!thumbnails.has(item.src_path)) {
      if (observer) observer.observe(thumb);
      else queueThumb(thumb, item.src_path);
    }
  }
  const li = h('li', { class: `review-item${row.checked ? '' : ' is-excluded'}${row.pending ? ' is-pending' : ''}`, dataset: { key: String(row.key) } },
    h('label', { class: 'row-check' }, checkbox),
    thumb,
    h('div', { class: 'review-original' },
      h('div', { class: 'review-filename', text: String(item.filename ?? ''), title: String(item.src_path ?? '') }),
      h('div', { class: 'row-sub', text: String(item.src_path ?? ''), title: String(item.src_path ?? '') })),
    h('label', { class: 'review-field' },
      h('span', { class: 'review-field-label', text: 'Categorie' }),
      select),
    h('label', { class: 'review-field review-name' },
      h('span', { class: 'review-field-label', text: 'Nieuwe naam' }),
      h('span', { class: 'name-input' }, input, row.ext ? h('span', { class: 'name-ext', text: row.ext }) : null),
      h('span', { class: 'review-warning', role: 'alert', hidden: true })),
    h('button', {
      type: 'button', class: 'icon-btn', title: 'Uit de lijst halen', 'aria-label': `${item.filename} uit de lijst halen`,
      onclick: () => {
        rows = rows.filter((r) => r !== row);
        li.remove();
        if (rows.length === 0) renderList();
        refreshWarnings();
        renderToolbar();
      },
    }, '×'));
  return li;
}

function refreshWarnings() {
  const duplicates = duplicateKeys();
  for (const row of rows) {
    const li = $('review-list').querySelector(`li[data-key="${row.key}"]`);
    if (!li) continue;
    const warning = li.querySelector('.review-warning');
    const problem = problemOf(row);
    let text = problem;
    let kind = 'error';
    if (!text && row.checked && duplicates.has(destinationKey(row))) {
      text = 'Deze naam komt in deze categorie vaker voor; alleen de eerste foto wordt dan verplaatst.';
      kind = 'warning';
    }
    warning.hidden = !text;
    warning.textContent = text ?? '';
    warning.className = `review-warning is-${kind}`;
    li.classList.toggle('has-problem', Boolean(problem));
  }
}

function renderToolbar() {
  const kept = keptRows();
  const invalid = kept.filter((row) => problemOf(row)).length;
  $('review-summary').textContent = `${photoCount(rows.length)} geanalyseerd · ${kept.length} aangevinkt`;
  $('review-confirm').textContent = kept.length ? `Bevestigen (${photoCount(kept.length)})` : 'Bevestigen';
  $('review-confirm').disabled = busy || kept.length === 0 || invalid > 0;
  $('review-confirm').title = invalid ? 'Verbeter eerst de gemarkeerde namen.' : '';
  $('review-reask').disabled = busy || kept.length === 0;
  $('review-reask').textContent = busy ? 'Bezig met opnieuw vragen…' : 'Opnieuw vragen';
  $('review-all').disabled = busy;
  $('review-none').disabled = busy;
  $('review-cancel').disabled = busy;
}

function setAllChecked(checked) {
  for (const row of rows) row.checked = checked;
  for (const li of $('review-list').querySelectorAll('li.review-item')) {
    li.classList.toggle('is-excluded', !checked);
    li.querySelector('.row-check input').checked = checked;
  }
  refreshWarnings();
  renderToolbar();
}

async function reask() {
  const chosen = keptRows();
  if (chosen.length === 0 || busy) return;
  busy = true;
  for (const row of chosen) row.pending = true;
  renderList();
  setMessage($('review-message'), `Nieuwe voorstellen worden gevraagd voor ${photoCount(chosen.length)}…`, 'info');
  const sent = chosen.map((row) => structuredClone(row.item));
  const answer = await call('rename_selection', sent);
  busy = false;
  for (const row of chosen) row.pending = false;
  if (!answer.ok) {
    setMessage($('review-message'), 'Er konden geen nieuwe voorstellen worden gevraagd.', 'error');
    renderList();
    return;
  }
  const updated = Array.isArray(answer.value?.updated) ? answer.value.updated : [];
  let changed = 0;
  chosen.forEach((row, i) => {
    const fresh = updated[i];
    const before = sent[i];
    if (!fresh || typeof fresh !== 'object') return;
    // An unchanged entry is how the program reports that this item could not be re-asked.
    if (fresh.category === before.category && fresh.new_name === before.new_name) return;
    const ext = lowerExtension(before.filename);
    const taken = new Set(rows.filter((r) => r !== row && r.item.category === fresh.category).map((r) => r.item.new_name));
    const name = uniqueName(fileNameFromCreative(fresh.new_name, before.filename), taken, ext);
    row.item = { ...row.item, category: String(fresh.category ?? row.item.category), new_name: name };
    Object.assign(row, splitName(name, before.filename));
    changed += 1;
  });
  const failed = chosen.length - changed;
  const got = (n) => `${photoCount(n)} ${n === 1 ? 'kreeg' : 'kregen'} een nieuw voorstel`;
  const kept = (n) => `${photoCount(n)} ${n === 1 ? 'houdt zijn' : 'houden hun'} naam omdat het opnieuw vragen mislukte`;
  if (failed === 0) setMessage($('review-message'), `${got(changed)}.`, 'success');
  else if (changed === 0) setMessage($('review-message'), 'Er kwam geen nieuw voorstel. De foto\'s houden hun naam.', 'error');
  else setMessage($('review-message'), `${got(changed)}; ${kept(failed)}.`, 'info');
  renderList();
}

async function confirm() {
  const kept = keptRows();
  if (busy || kept.length === 0 || kept.some((row) => problemOf(row))) return;
  busy = true;
  renderToolbar();
  const answer = await call('confirm_review', kept.map((row) => ({ ...row.item, new_name: composedName(row) })));
  busy = false;
  if (!answer.ok) {
    renderToolbar();
    return;
  }
  rows = [];
  ctx.afterConfirm();
}

async function cancel() {
  if (busy) return;
  const answer = await call('cancel_review');
  if (!answer.ok) return;
  rows = [];
  ctx.afterReviewCancel();
}

// Thumbnails are fetched lazily, a few at a time, and kept for the run of the page.
function drawThumb(box, srcPath) {
  const data = thumbnails.get(srcPath);
  box.replaceChildren();
  if (data) {
    const img = h('img', { src: data, alt: '', decoding: 'async' });
    img.addEventListener('error', () => {
      thumbnails.set(srcPath, null);
      drawThumb(box, srcPath);
    }, { once: true });
    box.append(img);
  }
  else if (data === null) box.append(h('span', { class: 'thumb-none', text: 'Geen voorbeeld' }));
  else box.append(h('span', { class: 'thumb-loading', 'aria-hidden': 'true' }));
}

function onVisible(entries) {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    observer.unobserve(entry.target);
    const row = rows.find((r) => String(r.key) === entry.target.dataset.key);
    if (row) queueThumb(entry.target, row.item.src_path);
  }
}

function queueThumb(box, srcPath) {
  thumbQueue.push([box, srcPath]);
  pumpThumbs();
}

function pumpThumbs() {
  while (thumbsInFlight < THUMB_PARALLEL && thumbQueue.length) {
    const [box, srcPath] = thumbQueue.shift();
    if (thumbnails.has(srcPath)) {
      drawThumb(box, srcPath);
      continue;
    }
    thumbsInFlight += 1;
    rawCall('get_thumbnail', srcPath)
      .then((b64) => thumbnails.set(srcPath, typeof b64 === 'string' && b64 ? `data:image/jpeg;base64,${b64}` : null))
      .catch(() => thumbnails.set(srcPath, null))
      .finally(() => {
        thumbsInFlight -= 1;
        for (const el of document.querySelectorAll('#review-list .thumb')) {
          const row = rows.find((r) => String(r.key) === el.dataset.key);
          if (row && row.item.src_path === srcPath) drawThumb(el, srcPath);
        }
        pumpThumbs();
      });
  }
}
