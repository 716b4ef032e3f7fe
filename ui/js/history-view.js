// The "Geschiedenis" screen: earlier batches, what became of each photo, and putting back a
// whole batch or single photos. The program judges every photo; this page only shows its answer.
import { h, $, middleCut, setMessage } from './dom.js';
import { call, rawCall } from './api.js';
import { agreeing, baseName, counted, formatIntNl, photoCount } from './format.js';

const STATE_TEXT = {
  in_place: 'Staat nog waar hij is neergezet',
  undone: 'Teruggezet',
  moved_away: 'Daarna verplaatst of vervangen',
  gone: 'Niet meer gevonden',
};
const THUMBS_AT_ONCE = 4;

let ctx;
let batches = [];
let openBatch = null;  // { id, moves, ... } as get_history answered it
let undoing = null;  // { id, originals } while an undo_moves runs
let focusAfter = null;

const dateFormat = new Intl.DateTimeFormat('nl-NL', { dateStyle: 'long', timeStyle: 'short' });

function whenText(when) {
  const date = new Date(when);
  return Number.isNaN(date.getTime()) ? String(when ?? '') : dateFormat.format(date);
}

function folderText(folders) {
  const names = (Array.isArray(folders) ? folders : []).map(baseName);
  if (names.length <= 3) return names.join(', ');
  return `${names.slice(0, 3).join(', ')} en ${names.length - 3} meer`;
}

function inPlaceText(batch) {
  if (batch.in_place === batch.count) return agreeing(batch.count, 'staat nog op zijn plek', 'staan nog op hun plek');
  return `${formatIntNl(batch.in_place)} nog op hun plek`;
}

export function initHistory(context) {
  ctx = context;
  $('open-history').addEventListener('click', () => openHistory());
  $('history-back').addEventListener('click', () => closeHistory());
  $('history-batch-back').addEventListener('click', () => showList());
  $('history-undo-all').addEventListener('click', () => {
    if (openBatch) startUndo(openBatch.id, []);
  });
  $('screen-history').addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !undoing) {
      event.preventDefault();
      if (!$('history-batch').hidden) showList();
      else closeHistory();
    }
  });
}

export async function openHistory() {
  ctx.showScreen('history', 'history-title');
  setMessage($('history-message'), '');
  showList(false);
  await loadBatches();
}

async function closeHistory() {
  ctx.showScreen('main', 'open-history');
  // Photos that came back change the counts and whether the last batch can still be undone.
  const answer = await call('get_state');
  if (answer.ok) ctx.setState(answer.value);
}

async function loadBatches() {
  $('history-batches').setAttribute('aria-busy', 'true');
  const answer = await call('get_history');
  $('history-batches').removeAttribute('aria-busy');
  if (!answer.ok) return;
  batches = Array.isArray(answer.value) ? answer.value : [];
  drawBatches();
}

function drawBatches() {
  const list = $('history-batches');
  list.replaceChildren(...batches.map((batch) => h('li', { class: 'history-batch' },
    h('button', {
      type: 'button',
      class: 'history-batch-open',
      dataset: { id: batch.id },
      onclick: () => showBatch(batch.id),
    },
    h('span', { class: 'history-when', text: whenText(batch.when) }),
    h('span', { class: 'history-count', text: photoCount(batch.count) }),
    h('span', { class: 'history-folders muted', text: `naar ${folderText(batch.folders)}` }),
    h('span', { class: `history-in-place${batch.in_place === 0 ? ' muted' : ''}`, text: inPlaceText(batch) })))));
  $('history-empty').hidden = batches.length > 0;
  $('history-summary').textContent = batches.length
    ? `${counted(batches.length, 'verwerking', 'verwerkingen')}, nieuwste eerst.`
    : '';
}

function showList(focus = true) {
  openBatch = null;
  $('history-batch').hidden = true;
  $('history-list-card').hidden = false;
  if (focus) $('history-title').focus();
}

async function showBatch(id, focusId = 'history-batch-title') {
  const answer = await call('get_history', id);
  if (!answer.ok) return;
  const batch = Array.isArray(answer.value) ? answer.value[0] : null;
  if (!batch) {
    setMessage($('history-message'), 'Deze verwerking staat niet meer in de geschiedenis.', 'warning');
    await loadBatches();
    return;
  }
  openBatch = batch;
  drawBatch();
  $('history-list-card').hidden = true;
  $('history-batch').hidden = false;
  (focusId && $(focusId) ? $(focusId) : $('history-batch-title')).focus();
}

function drawBatch() {
  const batch = openBatch;
  $('history-batch-title').textContent = `Verwerking van ${whenText(batch.when)}`;
  $('history-batch-summary').textContent =
    `${photoCount(batch.count)} uit ${folderText(batch.inboxes)} naar ${folderText(batch.folders)}; ${inPlaceText(batch)}.`;
  $('history-undo-all').disabled = Boolean(undoing) || batch.in_place === 0;
  const moves = Array.isArray(batch.moves) ? batch.moves : [];
  $('history-moves').replaceChildren(...moves.map((move, index) => {
    const here = move.state === 'undone' ? move.original : move.new;
    const thumb = h('div', { class: 'thumb', dataset: { path: here } }, h('span', { class: 'thumb-loading', 'aria-hidden': 'true' }));
    const action = move.state === 'in_place'
      ? h('button', {
        type: 'button',
        class: 'btn btn-small',
        id: `history-undo-${index}`,
        disabled: Boolean(undoing),
        'aria-label': `${baseName(move.original)} terugzetten`,
        onclick: () => {
          focusAfter = `history-undo-${index + 1}`;
          startUndo(batch.id, [move.original]);
        },
      }, 'Terugzetten')
      : null;
    return h('li', { class: `history-move is-${move.state}` },
      thumb,
      h('div', { class: 'history-paths' },
        h('div', { class: 'history-name', text: baseName(move.original) }),
        h('div', { class: 'history-path' }, h('span', { class: 'muted', text: 'Toen: ' }), middleCut(move.original)),
        h('div', { class: 'history-path' }, h('span', { class: 'muted', text: 'Daarna: ' }), middleCut(move.new)),
        h('div', { class: 'history-state', text: STATE_TEXT[move.state] ?? move.state })),
      action);
  }));
  watchThumbs();
}

async function startUndo(id, originals) {
  if (undoing) return;
  undoing = { id, originals };
  setMessage($('history-message'), '');
  setProgress(0, originals.length || openBatch?.in_place || 0);
  for (const button of $('screen-history').querySelectorAll('#history-moves button, #history-undo-all')) button.disabled = true;
  const answer = await call('undo_moves', id, originals);
  if (!answer.ok) {
    undoing = null;
    $('history-progress').hidden = true;
    drawBatch();
  }
}

function setProgress(value, total) {
  $('history-progress').hidden = false;
  const bar = $('history-progress-bar');
  bar.setAttribute('aria-valuemax', String(Math.max(total, 1)));
  bar.setAttribute('aria-valuenow', String(value));
  $('history-progress-fill').style.width = `${total ? Math.round((value / total) * 100) : 0}%`;
  $('history-progress-label').textContent = `${formatIntNl(value)}/${formatIntNl(total)} teruggezet`;
}

function summaryOf(data) {
  if (data.error) return { text: data.error, kind: 'error', reasons: [] };
  const restored = Array.isArray(data.restored) ? data.restored.length : 0;
  const failed = Array.isArray(data.failed) ? data.failed : [];
  if (!failed.length) {
    return { text: `${photoCount(restored)} teruggezet.`, kind: 'success', reasons: [] };
  }
  const text = restored
    ? `${photoCount(restored)} teruggezet, ${formatIntNl(failed.length)} niet:`
    : `Niets teruggezet; ${photoCount(failed.length)} ${agreeing(failed.length, 'kon', 'konden')} niet terug:`;
  return { text, kind: 'warning', reasons: failed.map((f) => `${baseName(f.original)}: ${f.reason}`) };
}

export const historyHandlers = {
  historyUndoProgress(data) {
    if (!undoing || data?.id !== undoing.id) return;
    setProgress(Number(data.value) || 0, Number(data.total) || 0);
  },
  async historyUndoComplete(data) {
    if (!data) return;
    const mine = undoing && data.id === undoing.id;
    undoing = null;
    $('history-progress').hidden = true;
    const wanted = focusAfter;
    focusAfter = null;
    // Redrawn from the program's new answer first, so the summary never stands beside old rows.
    if (ctx.screen === 'history') {
      await loadBatches();
      if (openBatch && (mine || openBatch.id === data.id)) await showBatch(openBatch.id, wanted);
    }
    const summary = summaryOf(data);
    const box = $('history-message');
    setMessage(box, summary.text, summary.kind);
    if (summary.reasons.length) box.append(h('ul', { class: 'history-reasons' }, summary.reasons.map((r) => h('li', { text: r }))));
  },
};

// Thumbnails as rows come into view, a few at a time.
let observer = null;
const thumbQueue = [];
let thumbsInFlight = 0;

function watchThumbs() {
  observer?.disconnect();
  thumbQueue.length = 0;
  observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      thumbQueue.push(entry.target);
    }
    pumpThumbs();
  }, { rootMargin: '200px' });
  for (const el of $('history-moves').querySelectorAll('.thumb')) observer.observe(el);
}

function pumpThumbs() {
  while (thumbsInFlight < THUMBS_AT_ONCE && thumbQueue.length) {
    const el = thumbQueue.shift();
    if (!el.isConnected) continue;
    thumbsInFlight += 1;
    rawCall('get_thumbnail', el.dataset.path)
      .then((b64) => {
        el.replaceChildren(typeof b64 === 'string' && b64
          ? h('img', { src: `data:image/jpeg;base64,${b64}`, alt: '' })
          : h('span', { class: 'thumb-none', text: 'geen voorbeeld' }));
      })
      .catch(() => el.replaceChildren(h('span', { class: 'thumb-none', text: 'geen voorbeeld' })))
      .finally(() => {
        thumbsInFlight -= 1;
        pumpThumbs();
      });
  }
}
