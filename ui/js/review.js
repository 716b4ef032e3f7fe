// The review screen: proposals of one analysis, edited and confirmed by the user.
// The tick box only says which photos are moved; re-asking is an action of its own, per row or
// for the rows shown, worked through one photo at a time so the rest of the list stays usable.
import { h, $, middleCut, setMessage } from './dom.js';
import { call, errorText, rawCall } from './api.js';
import { isOn, photoCount } from './format.js';
import { nameProblem, splitName } from './name-input.js';
import { askDiscard } from './review-discard.js';
import { renderCauses } from './review-causes.js';
import { endStoredReview, flushReview, storeReview } from './review-store.js';

let ctx;
let rows = [];
let nextKey = 1;
let confirming = false;
let filter = 'all';
// Rows that matched the attention filter when it was last applied; a row being mended stays
// in view until the filter is chosen again.
let filtered = new Set();
const thumbnails = new Map(); // src_path -> data URL or null
const thumbBoxes = new Map(); // src_path -> the thumbnail boxes drawn for it
const boxRows = new WeakMap(); // thumbnail box -> its row
let observer = null;
// Rows get their list items as they come near the view, a chunk at a time: 5,000 rows built at
// once kept the page busy for minutes.
const FIRST_ROWS = 200;
const ROW_CHUNK = 100;
let drawn = 0; // rows[0 .. drawn) have their list items
let moreObserver = null;
let thumbQueue = [];
let thumbsInFlight = 0;
const THUMB_PARALLEL = 3;

const reask = { queue: [], running: false, stop: false, done: 0, total: 0, changed: 0, same: 0, failed: 0, error: '' };

export function initReview(context) {
  ctx = context;
  $('review-all').addEventListener('click', () => setAllChecked(true));
  $('review-none').addEventListener('click', () => setAllChecked(false));
  $('review-reask').addEventListener('click', () => queueReask(rows.filter(isShown)));
  $('reask-stop').addEventListener('click', () => {
    reask.stop = true;
    $('reask-stop').setAttribute('aria-disabled', 'true');
  });
  $('review-filter-all').addEventListener('click', () => setFilter('all'));
  $('review-filter-attention').addEventListener('click', () => setFilter('attention'));
  $('review-confirm').addEventListener('click', confirm);
  $('review-cancel').addEventListener('click', cancel);
}

// saved: rows as the page kept them before a reload (review-store.js), instead of fresh results.
export function startReview(results, saved = null) {
  reask.queue = [];
  reask.stop = true;
  if (saved) {
    rows = saved.map((row) => ({ ...makeRow(row.item), stem: row.stem, ext: row.ext, checked: row.checked, reask: row.reask }));
  } else {
    rows = (Array.isArray(results) ? results : [])
      .filter((item) => item && typeof item === 'object')
      .map((item) => makeRow(structuredClone(item)));
  }
  confirming = false;
  filter = 'all';
  thumbQueue = [];
  setMessage($('review-message'), '');
  renderCauses(ctx.lastCauses);
  renderList();
  save();
  checkDestinations(rows);
}

function makeRow(item) {
  const filename = String(item.filename ?? '');
  const { stem, ext } = splitName(String(item.new_name ?? ''), filename);
  // dest: where the program would put the photo ({ dir, exists, error }), asked for per row.
  return { key: nextKey++, item, stem, ext, checked: true, reask: 'idle', dest: null, asked: 0 };
}

// The program says where each row's photo would go and whether its name is taken there; the
// page does not know the folder rules. Answers that a newer question overtook are dropped.
async function checkDestinations(chosen) {
  if (chosen.length === 0) return;
  const asked = chosen.map((row) => {
    row.asked += 1;
    return [row, row.asked];
  });
  let answer;
  try {
    answer = await rawCall('check_destinations', chosen.map((row) => ({ ...row.item, new_name: composedName(row) })));
  } catch {
    return; // the move itself still reports what went wrong
  }
  const results = Array.isArray(answer?.results) ? answer.results : [];
  asked.forEach(([row, ticket], i) => {
    const result = results[i];
    if (row.asked !== ticket || !result || typeof result !== 'object') return;
    row.dest = {
      dir: typeof result.dest_dir === 'string' ? result.dest_dir : null,
      exists: result.exists === true,
      error: typeof result.error === 'string' ? result.error : null,
    };
  });
  const askedRows = new Set(chosen);
  if (rows.some((row) => askedRows.has(row))) refresh();
}

const typingTimers = new Map();
function checkAfterTyping(row) {
  clearTimeout(typingTimers.get(row.key));
  typingTimers.set(row.key, setTimeout(() => {
    typingTimers.delete(row.key);
    if (rows.includes(row)) checkDestinations([row]);
  }, 250));
}

const composedName = (row) => row.stem + row.ext;
const keptRows = () => rows.filter((row) => row.checked);
const inReask = (row) => row.reask === 'queued' || row.reask === 'running';
// Until the program has answered, the category stands in for the folder.
const destinationKey = (row) => `${row.dest?.dir ?? `?${row.item.category}`}\u0000${composedName(row)}`;
let items = new Map(); // row key -> its list item
const liOf = (row) => items.get(row.key);

function problemOf(row) {
  if (row.stem === '') return 'Vul een naam in.';
  return nameProblem(composedName(row));
}

// A second photo with the same name in the same folder would not be moved.
function duplicateKeys() {
  const seen = new Map();
  for (const row of keptRows()) seen.set(destinationKey(row), (seen.get(destinationKey(row)) ?? 0) + 1);
  return new Set([...seen].filter(([, n]) => n > 1).map(([key]) => key));
}

function attentionOf(row, duplicates) {
  const problem = problemOf(row);
  if (problem) return { text: problem, kind: 'error' };
  if (row.checked && row.dest?.error) {
    return { text: `Deze foto kan zo niet worden verplaatst: ${row.dest.error}.`, kind: 'warning' };
  }
  if (row.checked && row.dest?.exists) {
    return { text: 'In de doelmap staat al een bestand met deze naam; deze foto wordt dan niet verplaatst.', kind: 'warning' };
  }
  if (row.checked && duplicates.has(destinationKey(row))) {
    return { text: 'Deze naam komt in deze map vaker voor; alleen de eerste foto wordt dan verplaatst.', kind: 'warning' };
  }
  if (row.reask === 'failed') return { text: 'Opnieuw vragen is mislukt; de foto houdt dit voorstel.', kind: 'warning' };
  // The program says which proposals are too unsure to file unseen; a change by the person
  // counts as having looked.
  if (row.item.uncertain === true) return { text: 'onzeker voorstel', kind: 'warning' };
  return null;
}

const isShown = (row) => filter === 'all' || filtered.has(row);

// The rows as the program keeps them (review-store.js).
function save() {
  storeReview({
    rows: rows.map(({ item, stem, ext, checked, reask: state }) => ({
      item, stem, ext, checked, reask: state === 'failed' ? 'failed' : 'idle',
    })),
    summary: {
      skipped: ctx.lastSkipped ?? 0,
      failed: ctx.lastFailed ?? 0,
      duplicates: ctx.lastDuplicates ?? 0,
      causes: ctx.lastCauses ?? [],
    },
  });
}

function renderList() {
  observer?.disconnect();
  const showThumbs = isOn(ctx.state?.settings?.show_thumbnails);
  observer = showThumbs && 'IntersectionObserver' in window
    ? new IntersectionObserver(onVisible, { rootMargin: '300px' })
    : null;
  moreObserver?.disconnect();
  moreObserver = 'IntersectionObserver' in window ? new IntersectionObserver(onNearEnd, { rootMargin: '800px' }) : null;
  const list = $('review-list');
  list.classList.toggle('no-thumbs', !showThumbs);
  thumbBoxes.clear();
  items = new Map();
  drawn = 0;
  list.replaceChildren();
  if (rows.length === 0) {
    list.append(h('li', { class: 'row-empty', text: 'Er zijn geen voorstellen meer over. Kies Annuleren om terug te gaan.' }));
  }
  drawMore(showThumbs);
  refresh();
}

// The next chunk of rows, and a marker after it that asks for the one after when it comes near
// the view. Without IntersectionObserver every row is drawn at once.
function drawMore(showThumbs = isOn(ctx.state?.settings?.show_thumbnails)) {
  const list = $('review-list');
  list.querySelector('.row-more')?.remove();
  const end = moreObserver ? Math.min(rows.length, drawn + (drawn ? ROW_CHUNK : FIRST_ROWS)) : rows.length;
  const chunk = rows.slice(drawn, end);
  for (const row of chunk) items.set(row.key, renderRow(row, showThumbs));
  drawn = end;
  list.append(...chunk.map(liOf));
  if (drawn < rows.length) {
    const marker = h('li', { class: 'row-more', 'aria-hidden': 'true' });
    list.append(marker);
    moreObserver.observe(marker);
  }
  return chunk;
}

function onNearEnd(entries) {
  if (!entries.some((entry) => entry.isIntersecting)) return;
  const duplicates = duplicateKeys();
  for (const row of drawMore()) paintRow(row, liOf(row), attentionOf(row, duplicates));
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
  const filename = String(item.filename ?? '');
  const warningId = `review-warning-${row.key}`;
  const checkbox = h('input', {
    type: 'checkbox', class: 'row-move', checked: row.checked, 'aria-label': `${filename} verplaatsen`,
    onchange: () => {
      row.checked = checkbox.checked;
      li.classList.toggle('is-excluded', !row.checked);
      refresh();
    },
  });
  const select = h('select', {
    class: 'row-category', 'aria-label': `Categorie van ${filename}`,
    onchange: () => setRowsCategory([row], select.value),
  }, categoryOptions(String(item.category ?? '')));
  const input = h('input', {
    type: 'text', class: 'row-name', value: row.stem, spellcheck: 'false', 'aria-label': `Nieuwe naam van ${filename}`,
    'aria-describedby': warningId,
    // A long name is cut off in the field; the tooltip shows it whole, as for the other cut texts.
    title: composedName(row),
    oninput: () => {
      unqueue(row);
      row.stem = input.value;
      row.item.new_name = composedName(row);
      delete row.item.uncertain;
      input.title = row.item.new_name;
      if (row.dest) row.dest.exists = false;
      refresh();
      checkAfterTyping(row);
    },
  });
  let thumb = null;
  if (showThumbs) {
    thumb = h('div', { class: 'thumb', dataset: { key: String(row.key) } });
    boxRows.set(thumb, row);
    if (!thumbBoxes.has(item.src_path)) thumbBoxes.set(item.src_path, new Set());
    thumbBoxes.get(item.src_path).add(thumb);
    drawThumb(thumb, item.src_path);
    if (!thumbnails.has(item.src_path)) {
      if (observer) observer.observe(thumb);
      else queueThumb(thumb, item.src_path);
    }
  }
  const source = String(item.src_path ?? '');
  const li = h('li', { class: `review-item${row.checked ? '' : ' is-excluded'}`, dataset: { key: String(row.key) } },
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
      h('span', { class: 'name-input' }, input, row.ext ? h('span', { class: 'name-ext', text: row.ext }) : null),
      h('span', { class: 'review-warning', id: warningId, hidden: true })),
    h('div', { class: 'row-actions' },
      h('button', {
        type: 'button', class: 'icon-btn icon-reask', title: 'Opnieuw vragen', 'aria-label': `${filename} opnieuw vragen`,
        onclick: () => queueReask([row]),
      }, '↻'),
      h('button', {
        type: 'button', class: 'icon-btn icon-remove', title: 'Uit de lijst halen', 'aria-label': `${filename} uit de lijst halen`,
        onclick: () => removeRow(row),
      }, '×')));
  return li;
}

function removeRow(row) {
  const index = rows.indexOf(row);
  if (index < drawn) drawn -= 1;
  rows = rows.filter((r) => r !== row);
  filtered.delete(row);
  reask.queue = reask.queue.filter((r) => r !== row);
  liOf(row)?.remove();
  items.delete(row.key);
  if (rows.length === 0) {
    renderList();
    $('review-cancel').focus();
  } else {
    // Focus goes to the same button of the row that took this one's place.
    const next = rows.slice(index).find(isShown) ?? rows.slice(0, index).reverse().find(isShown);
    if (next) liOf(next)?.querySelector('.icon-remove')?.focus();
    else $('review-title').focus();
  }
  refresh();
}

// A category given in the list or to several photos at once in the grid. A photo being asked
// again right now is locked, as its field in the list is.
export function setRowsCategory(chosen, category) {
  const changed = chosen.filter((row) => row.reask !== 'running' && rows.includes(row));
  for (const row of changed) {
    unqueue(row);
    row.item.category = category;
    delete row.item.uncertain;
    row.dest = null;
    const select = liOf(row)?.querySelector('.row-category');
    if (select && select.value !== category) select.replaceChildren(...categoryOptions(category));
  }
  refresh();
  checkDestinations(changed);
  return changed;
}

let marks = new Map(); // row -> what needs attention, as the last refresh found it
const changeListeners = new Set();
// The grid follows every change of the rows (review-grid.js).
export const onReviewChange = (listener) => changeListeners.add(listener);
export const rowAttention = (row) => marks.get(row) ?? null;
export const rowShown = (row) => isShown(row);
export const reaskRows = (chosen) => queueReask(chosen);

// Warnings, busy marks, filter and toolbar after any change; rows are updated in place so focus
// stays where the person was.
function refresh() {
  const duplicates = duplicateKeys();
  let attention = 0;
  marks = new Map();
  for (const row of rows) {
    const found = attentionOf(row, duplicates);
    if (found) {
      attention += 1;
      marks.set(row, found);
    }
    const li = liOf(row);
    if (li) paintRow(row, li, found);
  }
  renderToolbar(attention);
  save();
  for (const listener of changeListeners) listener();
}

// One row's list item after a change, or when it is drawn.
function paintRow(row, li, found) {
  const warning = li.querySelector('.review-warning');
  warning.hidden = !found;
  warning.textContent = found?.text ?? '';
  warning.className = `review-warning is-${found?.kind ?? 'error'}`;
  const problem = Boolean(problemOf(row));
  li.classList.toggle('has-problem', problem);
  li.querySelector('.row-name').setAttribute('aria-invalid', String(problem));
  const pending = inReask(row);
  li.classList.toggle('is-pending', pending);
  li.setAttribute('aria-busy', String(pending));
  // Only the photo being asked right now is locked; editing a queued one takes it off the queue.
  li.querySelector('.row-name').readOnly = row.reask === 'running';
  li.querySelector('.row-category').disabled = row.reask === 'running';
  // aria-disabled, not disabled: a disabled button would drop the keyboard focus.
  li.querySelector('.icon-reask').setAttribute('aria-disabled', String(pending));
  li.hidden = !isShown(row);
}

function renderToolbar(attention) {
  const kept = keptRows();
  const invalid = kept.filter((row) => problemOf(row)).length;
  $('review-summary').textContent = summaryText(kept.length);
  $('review-confirm').textContent = kept.length ? `Bevestigen (${photoCount(kept.length)})` : 'Bevestigen';
  $('review-confirm').disabled = confirming || reask.running || kept.length === 0 || invalid > 0;
  let why = '';
  if (invalid) why = 'Verbeter eerst de gemarkeerde namen.';
  else if (reask.running) why = 'Wacht tot het opnieuw vragen klaar is, of stop het.';
  $('review-confirm').title = why;
  $('review-cancel').disabled = confirming || reask.running;
  $('review-all').disabled = confirming;
  $('review-none').disabled = confirming;
  const shown = rows.filter(isShown).length;
  $('review-filter-all').textContent = `Alle foto's (${rows.length})`;
  $('review-filter-attention').textContent = `Aandacht nodig (${attention})`;
  $('review-filter-all').setAttribute('aria-pressed', String(filter === 'all'));
  $('review-filter-attention').setAttribute('aria-pressed', String(filter === 'attention'));
  $('review-reask').textContent = filter === 'all' ? 'Alles opnieuw vragen' : `Deze ${shown} opnieuw vragen`;
  $('review-reask').setAttribute('aria-disabled', String(confirming || shown === 0 || rows.filter(isShown).every(inReask)));
}

function summaryText(kept) {
  const parts = [`${photoCount(rows.length)} geanalyseerd`, `${kept} aangevinkt`];
  const skipped = Number(ctx.lastSkipped ?? 0);
  if (skipped > 0) parts.push(`${photoCount(skipped)} overgeslagen (al verwerkt)`);
  const duplicates = Number(ctx.lastDuplicates ?? 0);
  if (duplicates > 0) parts.push(`${photoCount(duplicates)} overgeslagen (dubbel)`);
  const failed = Number(ctx.lastFailed ?? 0);
  if (failed > 0) parts.push(`${photoCount(failed)} niet geanalyseerd`);
  return parts.join(' · ');
}

function setFilter(next) {
  filter = next;
  if (filter === 'attention') {
    const duplicates = duplicateKeys();
    filtered = new Set(rows.filter((row) => attentionOf(row, duplicates)));
  }
  refresh();
  if (filter === 'attention' && filtered.size === 0) {
    setMessage($('review-message'), 'Geen enkele foto heeft aandacht nodig.', 'success');
  }
}

const setAllChecked = (checked) => setRowsChecked(rows, checked);

export function setRowsChecked(chosen, checked) {
  for (const row of chosen) {
    row.checked = checked;
    const li = liOf(row);
    if (!li) continue;
    li.classList.toggle('is-excluded', !checked);
    li.querySelector('.row-move').checked = checked;
  }
  refresh();
}

function queueReask(chosen) {
  const fresh = chosen.filter((row) => !inReask(row) && rows.includes(row));
  if (fresh.length === 0 || confirming) return;
  if (!reask.running) Object.assign(reask, { done: 0, total: 0, changed: 0, same: 0, failed: 0, error: '', stop: false });
  for (const row of fresh) {
    row.reask = 'queued';
    reask.queue.push(row);
  }
  reask.total += fresh.length;
  setMessage($('review-message'), '');
  refresh();
  renderReaskProgress();
  if (!reask.running) runReask();
}

// The person's own edit wins over a re-ask that has not started yet.
function unqueue(row) {
  if (row.reask !== 'queued') return;
  reask.queue = reask.queue.filter((r) => r !== row);
  reask.total -= 1;
  row.reask = 'idle';
  renderReaskProgress();
}

function renderReaskProgress() {
  const box = $('reask-progress');
  box.hidden = !reask.running;
  if (!reask.running) return;
  const fraction = reask.total ? reask.done / reask.total : 0;
  $('reask-fill').style.width = `${(fraction * 100).toFixed(1)}%`;
  $('reask-bar').setAttribute('aria-valuenow', String(reask.done));
  $('reask-bar').setAttribute('aria-valuemax', String(reask.total));
  $('reask-label').textContent = `Opnieuw vragen: ${reask.done} van ${reask.total}`;
}

async function runReask() {
  reask.running = true;
  $('reask-stop').setAttribute('aria-disabled', 'false');
  renderReaskProgress();
  refresh();
  while (reask.queue.length && !reask.stop) {
    const row = reask.queue.shift();
    row.reask = 'running';
    refresh();
    const sent = { ...structuredClone(row.item), new_name: composedName(row) };
    // The program makes the final name; it needs the names the other rows hold to avoid them.
    const held = rows.filter((r) => r !== row).map(composedName);
    let fresh = null;
    let failure = null;
    try {
      const answer = await rawCall('rename_selection', [sent], held);
      fresh = Array.isArray(answer?.updated) ? answer.updated[0] : null;
      failure = Array.isArray(answer?.failed) ? answer.failed.find((f) => f?.index === 0) : null;
    } catch (error) {
      reask.error ||= errorText(error);
    }
    if (!rows.includes(row)) {
      reask.total -= 1;
    } else {
      const answered = !failure && fresh && typeof fresh === 'object' && typeof fresh.new_name === 'string';
      if (failure && typeof failure.error === 'string') reask.error ||= failure.error;
      if (!answered) {
        reask.failed += 1;
        row.reask = 'failed';
      } else {
        takeConfidence(row, fresh);
        if (fresh.category === sent.category && fresh.new_name === sent.new_name) {
          // The classifier answered as before: the photo keeps its proposal, nothing failed.
          reask.same += 1;
        } else {
          applyName(row, fresh, sent);
          checkDestinations([row]);
          reask.changed += 1;
        }
        row.reask = 'idle';
      }
      reask.done += 1;
    }
    renderReaskProgress();
    refresh();
  }
  const stopped = reask.queue.length;
  for (const row of reask.queue) row.reask = 'idle';
  reask.queue = [];
  reask.running = false;
  const wasOnStop = document.activeElement === $('reask-stop');
  renderReaskProgress();
  if (wasOnStop) $('review-reask').focus();
  refresh();
  reportReask(stopped);
}

// The program's verdict on the new answer replaces the old one, also when the name stayed.
function takeConfidence(row, fresh) {
  const item = { ...row.item };
  for (const key of ['confidence', 'uncertain']) {
    if (key in fresh) item[key] = fresh[key];
    else delete item[key];
  }
  row.item = item;
}

function applyName(row, fresh, sent) {
  const category = String(fresh.category ?? row.item.category);
  const name = fresh.new_name;
  row.item = { ...row.item, category, new_name: name };
  Object.assign(row, splitName(name, sent.filename));
  row.dest = null;
  const li = liOf(row);
  if (!li) return;
  const input = li.querySelector('.row-name');
  input.value = row.stem;
  input.title = composedName(row);
  const select = li.querySelector('.row-category');
  select.replaceChildren(...categoryOptions(category));
  select.value = category;
}

function reportReask(stopped) {
  const { changed, same, failed } = reask;
  const got = (n) => `${photoCount(n)} ${n === 1 ? 'kreeg' : 'kregen'} een nieuw voorstel`;
  const alike = (n) => `${photoCount(n)} ${n === 1 ? 'kreeg' : 'kregen'} hetzelfde voorstel`;
  const kept = (n) => `${photoCount(n)} ${n === 1 ? 'houdt zijn' : 'houden hun'} naam omdat het opnieuw vragen mislukte`;
  const reason = reask.error && failed ? ` Reden: ${reask.error.replace(/\.$/, '')}.` : '';
  let text;
  let kind;
  if (changed + same === 0 && failed > 0) {
    text = failed === 1 ? 'Er kwam geen nieuw voorstel. De foto houdt zijn naam.'
      : 'Er kwam geen nieuw voorstel. De foto\'s houden hun naam.';
    text += reason;
    kind = 'error';
  } else {
    const parts = [];
    if (changed) parts.push(got(changed));
    if (same) parts.push(alike(same));
    if (failed) parts.push(kept(failed));
    text = parts.length ? `${parts.join('; ')}.${reason}` : '';
    kind = failed ? 'warning' : changed ? 'success' : 'info';
  }
  if (stopped) {
    text = `${text ? `${text} ` : ''}Gestopt: ${photoCount(stopped)} niet opnieuw gevraagd.`;
    if (kind === 'success' || !changed) kind = 'info';
  }
  setMessage($('review-message'), text, kind);
}

async function confirm() {
  const kept = keptRows();
  if (confirming || reask.running || kept.length === 0 || kept.some((row) => problemOf(row))) return;
  confirming = true;
  refresh();
  ctx.beforeConfirm();
  // A write still under way must not bring back the review the confirmation ends.
  await endStoredReview();
  const answer = await call('confirm_review', kept.map((row) => ({ ...row.item, new_name: composedName(row) })));
  confirming = false;
  if (!answer.ok) {
    ctx.confirmRefused();
    refresh();
    return;
  }
  rows = [];
  ctx.afterConfirm();
}

// Thrown away only after a question; the program keeps it to bring back until a new analysis.
async function cancel() {
  if (confirming || reask.running) return;
  const count = rows.length;
  if (count > 0 && !(await askDiscard(count))) {
    $('review-cancel').focus();
    return;
  }
  // The copy the program keeps to bring back holds the last edits too.
  await flushReview();
  const answer = await call('cancel_review');
  if (!answer.ok) return;
  rows = [];
  await endStoredReview();
  ctx.afterReviewCancel(count);
}

export function reviewActive() {
  return rows.length > 0;
}

// For review-options.js: the rows, their names, and the program's new names for some of them.
export const reviewRows = () => rows;
export const rowName = composedName;
export function giveRowNames(changes) {
  for (const [row, fresh] of changes) applyName(row, fresh, row.item);
  refresh();
  checkDestinations(changes.map(([row]) => row));
}
export const recheckAllDestinations = () => checkDestinations(rows);
export const redrawReview = () => renderList();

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
    const row = boxRows.get(entry.target);
    if (row && items.has(row.key)) queueThumb(entry.target, row.item.src_path);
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
        for (const box of thumbBoxes.get(srcPath) ?? []) {
          if (box.isConnected) drawThumb(box, srcPath);
          else thumbBoxes.get(srcPath).delete(box);
        }
        pumpThumbs();
      });
  }
}
