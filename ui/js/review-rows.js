// The rows of the open review: every proposal with the person's edits, its tick and its re-ask
// state. This is the one place they live; the list on screen (and any other view of them) draws
// from here and never keeps a copy, so counts, the filter, the ticks and the confirm always
// cover all rows, drawn or not.
import { nameProblem, splitName } from './name-input.js';

let rows = [];
let byKey = new Map(); // row key -> row, so "is this row still in the review" is quick
let nextKey = 1;
const listeners = new Set();

export const allRows = () => rows;
export const rowCount = () => rows.length;
export const hasRow = (row) => byKey.get(row?.key) === row;
export const rowByKey = (key) => byKey.get(key);
export const composedName = (row) => row.stem + row.ext;
export const keptRows = () => rows.filter((row) => row.checked);
export const inReask = (row) => row.reask === 'queued' || row.reask === 'running';

export function makeRow(item) {
  const filename = String(item.filename ?? '');
  const { stem, ext } = splitName(String(item.new_name ?? ''), filename);
  // dest: where the program would put the photo ({ dir, exists, error }), asked for per row.
  return { key: nextKey++, item, stem, ext, checked: true, reask: 'idle', dest: null, asked: 0 };
}

// The changes below are told to the views by changed(), once the caller has made all of them.
export function setRows(list) {
  rows = list;
  byKey = new Map(rows.map((row) => [row.key, row]));
  attention = null;
}

export function removeRow(row) {
  if (!hasRow(row)) return;
  rows = rows.filter((r) => r !== row);
  byKey.delete(row.key);
  attention = null;
}

export function setAllChecked(checked) {
  for (const row of rows) row.checked = checked;
  attention = null;
}

// Views redraw what they show after any change; `rows` names the rows that changed, or is null
// when any of them may have.
export function onRowsChanged(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// After a change to rows, made here or on a row itself (its name, tick, category, re-ask state).
export function changed(changedRows = null) {
  attention = null;
  for (const listener of listeners) listener(changedRows);
}

export function problemOf(row) {
  if (row.stem === '') return 'Vul een naam in.';
  return nameProblem(composedName(row));
}

// Until the program has answered, the category stands in for the folder.
const destinationKey = (row) => `${row.dest?.dir ?? `?${row.item.category}`}\u0000${composedName(row)}`;

// What each row needs the person's attention for, worked out once per change for all rows: a
// second photo with the same name in the same folder would not be moved, so the rows depend on
// each other.
let attention = null; // Map row -> { text, kind } for the rows that need it

function attentionMap() {
  if (attention) return attention;
  const seen = new Map();
  for (const row of rows) {
    if (!row.checked) continue;
    const key = destinationKey(row);
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  attention = new Map();
  for (const row of rows) {
    const found = attentionOf(row, (key) => seen.get(key) > 1);
    if (found) attention.set(row, found);
  }
  return attention;
}

function attentionOf(row, isDuplicate) {
  const problem = problemOf(row);
  if (problem) return { text: problem, kind: 'error' };
  if (row.checked && row.dest?.error) {
    return { text: `Deze foto kan zo niet worden verplaatst: ${row.dest.error}.`, kind: 'warning' };
  }
  if (row.checked && row.dest?.exists) {
    return { text: 'In de doelmap staat al een bestand met deze naam; deze foto wordt dan niet verplaatst.', kind: 'warning' };
  }
  if (row.checked && isDuplicate(destinationKey(row))) {
    return { text: 'Deze naam komt in deze map vaker voor; alleen de eerste foto wordt dan verplaatst.', kind: 'warning' };
  }
  if (row.reask === 'failed') return { text: 'Opnieuw vragen is mislukt; de foto houdt dit voorstel.', kind: 'warning' };
  // The program says which proposals are too unsure to file unseen; a change by the person
  // counts as having looked.
  if (row.item.uncertain === true) return { text: 'onzeker voorstel', kind: 'warning' };
  return null;
}

// { text, kind } when the row needs a look, else null.
export const rowAttention = (row) => attentionMap().get(row) ?? null;
export const attentionCount = () => attentionMap().size;
export const rowsNeedingAttention = () => rows.filter((row) => attentionMap().has(row));
