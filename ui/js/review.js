// The review screen: proposals of one analysis, edited and confirmed by the user.
// The tick box only says which photos are moved; re-asking is an action of its own, per row or
// for the rows shown (review-reask.js). The rows live in review-rows.js; the list shows a window
// of them (review-list.js), each drawn by review-row.js, and the filter says which are shown.
import { $, setMessage } from './dom.js';
import { call, rawCall } from './api.js';
import { isOn, photoCount } from './format.js';
import { splitName } from './name-input.js';
import { askDiscard } from './review-discard.js';
import { renderCauses } from './review-causes.js';
import { endStoredReview, flushReview, storeReview } from './review-store.js';
import {
  allRows, attentionCount, changed, composedName, hasRow, inReask, keptRows, makeRow, onRowsChanged, problemOf,
  removeRow, rowCount, setAllChecked, setRows,
} from './review-rows.js';
import { filterName, forgetRow, setFilter, shownRows } from './review-filter.js';
import { dropQueued, initReask, queueReask, reaskRunning, resetReask, unqueue } from './review-reask.js';
import { initReviewList, redrawRows, repaintRows, revealRow, showRows } from './review-list.js';
import { paintRow, renderRow, rowShape } from './review-row.js';

let ctx;
let confirming = false;

const EMPTY = 'Er zijn geen voorstellen meer over. Kies Annuleren om terug te gaan.';
const categories = () => [...(ctx.state?.categories ?? [])];

// What the person does in a row, in the list or in any other view of the rows.
export const actions = {
  tick: (row, checked) => setRowsChecked([row], checked),
  category: (row, value) => setRowsCategory([row], value),
  name(row, stem) {
    unqueue(row);
    row.stem = stem;
    row.item.new_name = composedName(row);
    delete row.item.uncertain;
    if (row.dest) row.dest.exists = false;
    refresh([row]);
    checkAfterTyping(row);
  },
  reask: (row) => queueReask([row]),
  remove: (row) => leaveOut(row),
};

// A tick or a category for several rows at once (the grid's bar), the same as for one row.
export function setRowsChecked(chosen, checked) {
  for (const row of chosen) row.checked = checked;
  refresh(chosen);
}

// A photo being asked again right now keeps its category, as its field in the list is locked.
// Returns the rows that took it.
export function setRowsCategory(chosen, value) {
  const taken = chosen.filter((row) => row.reask !== 'running' && hasRow(row));
  for (const row of taken) {
    unqueue(row);
    row.item.category = value;
    delete row.item.uncertain;
    row.dest = null;
  }
  refresh(taken);
  checkDestinations(taken);
  return taken;
}

export const reaskRows = (chosen) => queueReask(chosen);

export function initReview(context) {
  ctx = context;
  initReviewList($('review-list'), {
    draw: (row) => renderRow(row, { actions, categories, showThumbs: showThumbs() }),
    paint: (row, li) => paintRow(row, li, categories),
    shape: rowShape,
    // The header, toolbar and messages stay over the top of the list.
    coveredTop: () => document.querySelector('#screen-review .review-sticky')?.getBoundingClientRect().bottom ?? 0,
  });
  // Whatever changed, the drawn rows, the toolbar and the copy the program keeps follow.
  onRowsChanged(() => {
    repaintRows();
    renderToolbar();
    save();
  });
  initReask({
    refresh,
    newAnswer,
    blocked: () => confirming,
  });
  $('review-all').addEventListener('click', () => tickAll(true));
  $('review-none').addEventListener('click', () => tickAll(false));
  $('review-reask').addEventListener('click', () => queueReask(shownRows()));
  $('review-filter-all').addEventListener('click', () => chooseFilter('all'));
  $('review-filter-attention').addEventListener('click', () => chooseFilter('attention'));
  $('review-confirm').addEventListener('click', confirm);
  $('review-cancel').addEventListener('click', cancel);
}

const showThumbs = () => isOn(ctx.state?.settings?.show_thumbnails);

// saved: rows as the page kept them before a reload (review-store.js), instead of fresh results.
export function startReview(results, saved = null) {
  resetReask();
  if (saved) {
    setRows(saved.map((row) => ({ ...makeRow(row.item), stem: row.stem, ext: row.ext, checked: row.checked, reask: row.reask })));
  } else {
    setRows((Array.isArray(results) ? results : [])
      .filter((item) => item && typeof item === 'object')
      .map((item) => makeRow(structuredClone(item))));
  }
  confirming = false;
  setFilter('all');
  setMessage($('review-message'), '');
  renderCauses(ctx.lastCauses);
  renderList();
  checkDestinations(allRows());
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
  const answered = [];
  asked.forEach(([row, ticket], i) => {
    const result = results[i];
    if (row.asked !== ticket || !result || typeof result !== 'object' || !hasRow(row)) return;
    row.dest = {
      dir: typeof result.dest_dir === 'string' ? result.dest_dir : null,
      exists: result.exists === true,
      error: typeof result.error === 'string' ? result.error : null,
    };
    answered.push(row);
  });
  if (answered.length) refresh(answered);
}

const typingTimers = new Map();
function checkAfterTyping(row) {
  clearTimeout(typingTimers.get(row.key));
  typingTimers.set(row.key, setTimeout(() => {
    typingTimers.delete(row.key);
    if (hasRow(row)) checkDestinations([row]);
  }, 250));
}

// The rows as the program keeps them (review-store.js).
function save() {
  storeReview({
    rows: allRows().map(({ item, stem, ext, checked, reask: state }) => ({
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
  $('review-list').classList.toggle('no-thumbs', !showThumbs());
  redrawRows();
  showRows(shownRows(), rowCount() === 0 ? EMPTY : '');
  refresh();
}

function leaveOut(row) {
  const before = shownRows();
  const index = before.indexOf(row);
  removeRow(row);
  forgetRow(row);
  dropQueued(row);
  if (rowCount() === 0) {
    renderList();
    $('review-cancel').focus();
    return;
  }
  const shown = shownRows();
  showRows(shown);
  // Focus goes to the same button of the row that took this one's place.
  const next = shown[Math.min(index, shown.length - 1)];
  if (next) revealRow(next)?.querySelector('.icon-remove')?.focus();
  else $('review-title').focus();
  refresh();
}

// Warnings, busy marks and toolbar after a change of `rows` (null: any row may have changed).
// The drawn rows are painted in place, so focus stays where the person was.
const refresh = (rows = null) => changed(rows);

function renderToolbar() {
  const kept = keptRows();
  const invalid = kept.filter((row) => problemOf(row)).length;
  const total = rowCount();
  $('review-summary').textContent = summaryText(total, kept.length);
  $('review-confirm').textContent = kept.length ? `Bevestigen (${photoCount(kept.length)})` : 'Bevestigen';
  $('review-confirm').disabled = confirming || reaskRunning() || kept.length === 0 || invalid > 0;
  let why = '';
  if (invalid) why = 'Verbeter eerst de gemarkeerde namen.';
  else if (reaskRunning()) why = 'Wacht tot het opnieuw vragen klaar is, of stop het.';
  $('review-confirm').title = why;
  $('review-cancel').disabled = confirming || reaskRunning();
  $('review-all').disabled = confirming;
  $('review-none').disabled = confirming;
  const filter = filterName();
  const shown = filter === 'all' ? allRows() : shownRows();
  $('review-filter-all').textContent = `Alle foto's (${total})`;
  $('review-filter-attention').textContent = `Aandacht nodig (${attentionCount()})`;
  $('review-filter-all').setAttribute('aria-pressed', String(filter === 'all'));
  $('review-filter-attention').setAttribute('aria-pressed', String(filter === 'attention'));
  $('review-reask').textContent = filter === 'all' ? 'Alles opnieuw vragen' : `Deze ${shown.length} opnieuw vragen`;
  $('review-reask').setAttribute('aria-disabled', String(confirming || shown.length === 0 || shown.every(inReask)));
}

function summaryText(total, kept) {
  const parts = [`${photoCount(total)} geanalyseerd`, `${kept} aangevinkt`];
  const skipped = Number(ctx.lastSkipped ?? 0);
  if (skipped > 0) parts.push(`${photoCount(skipped)} overgeslagen (al verwerkt)`);
  const duplicates = Number(ctx.lastDuplicates ?? 0);
  if (duplicates > 0) parts.push(`${photoCount(duplicates)} overgeslagen (dubbel)`);
  const failed = Number(ctx.lastFailed ?? 0);
  if (failed > 0) parts.push(`${photoCount(failed)} niet geanalyseerd`);
  return parts.join(' · ');
}

function chooseFilter(next) {
  const count = setFilter(next);
  showRows(shownRows());
  refresh([]);
  if (next === 'attention' && count === 0) {
    setMessage($('review-message'), 'Geen enkele foto heeft aandacht nodig.', 'success');
  }
}

function tickAll(checked) {
  setAllChecked(checked);
  refresh();
}

// A new answer of the classifier for a row: the program's verdict on it replaces the old one,
// also when the name stayed.
function newAnswer(row, fresh, sent) {
  const item = { ...row.item };
  for (const key of ['confidence', 'uncertain']) {
    if (key in fresh) item[key] = fresh[key];
    else delete item[key];
  }
  row.item = item;
  if (fresh.category === sent.category && fresh.new_name === sent.new_name) return;
  applyName(row, fresh, sent);
  checkDestinations([row]);
}

function applyName(row, fresh, sent) {
  const category = String(fresh.category ?? row.item.category);
  const name = fresh.new_name;
  row.item = { ...row.item, category, new_name: name };
  Object.assign(row, splitName(name, sent.filename));
  row.dest = null;
}

async function confirm() {
  const kept = keptRows();
  if (confirming || reaskRunning() || kept.length === 0 || kept.some((row) => problemOf(row))) return;
  confirming = true;
  refresh([]);
  ctx.beforeConfirm();
  // A write still under way must not bring back the review the confirmation ends.
  await endStoredReview();
  const answer = await call('confirm_review', kept.map((row) => ({ ...row.item, new_name: composedName(row) })));
  confirming = false;
  if (!answer.ok) {
    ctx.confirmRefused();
    refresh([]);
    return;
  }
  setRows([]);
  showRows([]);
  ctx.afterConfirm();
}

// Thrown away only after a question; the program keeps it to bring back until a new analysis.
async function cancel() {
  if (confirming || reaskRunning()) return;
  const count = rowCount();
  if (count > 0 && !(await askDiscard(count))) {
    $('review-cancel').focus();
    return;
  }
  // The copy the program keeps to bring back holds the last edits too.
  await flushReview();
  const answer = await call('cancel_review');
  if (!answer.ok) return;
  setRows([]);
  showRows([]);
  await endStoredReview();
  ctx.afterReviewCancel(count);
}

export function reviewActive() {
  return rowCount() > 0;
}

// For review-options.js: the rows, their names, and the program's new names for some of them.
export const reviewRows = allRows;
export const rowName = composedName;
export function giveRowNames(changes) {
  for (const [row, fresh] of changes) applyName(row, fresh, row.item);
  refresh(changes.map(([row]) => row));
  checkDestinations(changes.map(([row]) => row));
}
export const recheckAllDestinations = () => checkDestinations(allRows());
export const redrawReview = () => renderList();
