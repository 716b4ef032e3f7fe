// The review list as a window over the rows it shows: only the rows in view and a screen ahead
// on either side are in the page, between spacers as tall as the rows they stand for, so a list
// of thousands scrolls and edits as lightly as one of twenty. Rows are drawn as they come into
// the window and dropped as they leave it; the row holding the keyboard focus stays, wherever
// the list is scrolled, so nothing is pulled away under the person's typing.
//
// Row heights are measured once drawn; a row not drawn yet counts as tall as the last drawn
// row of its shape (with or without a warning line). When rows above the view turn out taller
// or shorter than counted, or change their shape, the page is scrolled by the difference, so
// what is in view stays put.
import { h } from './dom.js';

let list = null;
let hooks = null; // { draw(row) -> li, paint(row, li), shape(row) -> string, coveredTop() -> px }
let shown = [];
let position = new Map(); // row key -> index in `shown`
const drawn = new Map(); // row key -> its list item, for the rows in the page
const measured = new Map(); // row key -> { shape, height } (height includes the gap below)
const typical = new Map(); // shape -> height of the last drawn row of that shape
let offsets = new Float64Array(1); // offsets[i]: top of shown[i] in the list; offsets[n]: height
let offsetsStale = true;
let offsetsOf = null; // the `shown` the offsets were counted for
let emptyText = '';
let width = 0;
let updating = false;
let lastHeight = 110; // of any drawn row: the guess for a shape not drawn yet
let gap = null; // the list's gap between its items, which every row's height includes

export function initReviewList(element, rowHooks) {
  list = element;
  hooks = rowHooks;
  window.addEventListener('scroll', update, { passive: true });
  // A new width reflows every row; becoming visible is a new width too.
  new ResizeObserver(() => {
    if (list.clientWidth === width) return;
    width = list.clientWidth;
    gap = null;
    measured.clear();
    offsetsStale = true;
    update();
  }).observe(list);
  // A row the keyboard reaches at the window's edge brings the next ones in, and a field the
  // browser scrolled to under what covers the top of the view comes out from under it.
  list.addEventListener('focusin', (event) => {
    update();
    const covered = hooks.coveredTop?.() ?? 0;
    const top = event.target.getBoundingClientRect?.().top ?? covered;
    if (top < covered) window.scrollBy(0, top - covered - 8);
  });
  document.addEventListener('keydown', onEndKey);
}

// WebKitGTK scrolls End smoothly to where the page ended when the key went down; the rows
// measured on the way make the list taller or shorter, so it stops short. The list goes to its
// end itself, measuring the last rows until the end holds.
function onEndKey(event) {
  if (event.key !== 'End' || event.defaultPrevented || event.altKey || event.metaKey || event.shiftKey) return;
  if (!list || list.offsetParent === null) return;
  const target = event.target;
  if (target?.isContentEditable || target?.closest?.('input, textarea, select, dialog')) return;
  event.preventDefault();
  scrollToEnd();
}

function scrollToEnd() {
  for (let pass = 0; pass < 4; pass += 1) {
    const end = document.documentElement.scrollHeight - window.innerHeight;
    if (pass > 0 && Math.abs(window.scrollY - end) < 1) return;
    window.scrollTo({ top: end, behavior: 'instant' });
    update();
  }
}

// The rows to show, in order; `empty` is said when there are none. Rows already drawn keep
// their items.
export function showRows(rows, empty = '') {
  shown = rows;
  position = new Map(rows.map((row, i) => [row.key, i]));
  for (const key of measured.keys()) if (!position.has(key)) measured.delete(key);
  emptyText = empty;
  offsetsStale = true;
  update();
}

// Every drawn row painted again from the store; the window follows their new heights.
export function repaintRows() {
  for (const [key, li] of drawn) {
    const i = position.get(key);
    if (i !== undefined) hooks.paint(shown[i], li);
  }
  offsetsStale = true;
  update();
}

// Draws everything again, as after a change of what a row shows (thumbnails on or off).
export function redrawRows() {
  for (const li of drawn.values()) li.remove();
  drawn.clear();
  measured.clear();
  offsetsStale = true;
  update();
}

// Scrolls the row into view if it is not, and returns its item.
export function revealRow(row) {
  const i = position.get(row.key);
  if (i === undefined) return null;
  let li = drawn.get(row.key);
  if (!li) {
    refreshOffsets();
    const top = list.getBoundingClientRect().top + window.scrollY + offsets[i];
    window.scrollTo(0, Math.max(0, top - window.innerHeight / 3));
    update();
    li = drawn.get(row.key);
  }
  return li ?? null;
}

function heightOf(row) {
  const shape = hooks.shape(row);
  const known = measured.get(row.key);
  if (known && known.shape === shape) return known.height;
  return typical.get(shape) ?? lastHeight;
}

function refreshOffsets() {
  if (!offsetsStale) return;
  if (offsets.length !== shown.length + 1) offsets = new Float64Array(shown.length + 1);
  for (let i = 0; i < shown.length; i += 1) offsets[i + 1] = offsets[i] + heightOf(shown[i]);
  offsetsOf = shown;
  offsetsStale = false;
}

// The first index whose row ends below `y`.
function firstEndingBelow(y) {
  let lo = 0;
  let hi = shown.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function focusedKey() {
  const li = document.activeElement?.closest?.('#review-list > li.review-item');
  return li && list.contains(li) ? Number(li.dataset.key) : null;
}

function update() {
  if (!list || updating) return;
  updating = true;
  try {
    // Twice at most: what the first pass measured may bring one more row into the window.
    for (let pass = 0; pass < 2 && place(); pass += 1);
  } finally {
    updating = false;
  }
}

// Puts the window's rows in the page; true when their measured heights changed the layout.
function place() {
  const visible = list.offsetParent !== null;
  if (visible) gap ??= parseFloat(getComputedStyle(list).rowGap) || 0;
  const box = list.getBoundingClientRect();
  const viewTop = visible ? -box.top : 0;
  // The row at the top of the view where the page has it now, before heights counted anew
  // (rows that changed their shape, rows measured below) move it.
  let anchor = null;
  if (offsetsOf === shown && shown.length) {
    const at = Math.min(firstEndingBelow(viewTop), shown.length - 1);
    anchor = { key: shown[at].key, top: offsets[at] };
  }
  refreshOffsets();
  // A whole screen: WebKitGTK scrolls off the main thread and tells the page only now and then
  // during a Page Down, so the page may already show a screen further before the list hears.
  const ahead = window.innerHeight;
  const start = firstEndingBelow(viewTop - ahead);
  let end = firstEndingBelow(viewTop + window.innerHeight + ahead);
  end = Math.min(shown.length, end + 1);

  const wanted = [];
  for (let i = start; i < end; i += 1) wanted.push(i);
  const focus = focusedKey();
  const focusAt = focus === null ? undefined : position.get(focus);
  if (focusAt !== undefined && (focusAt < start || focusAt >= end)) {
    wanted.push(focusAt);
    wanted.sort((a, b) => a - b);
  }
  const keep = new Set(wanted.map((i) => shown[i].key));
  for (const [key, li] of drawn) {
    if (keep.has(key)) continue;
    li.remove();
    drawn.delete(key);
  }

  const children = [];
  let next = 0; // the first index not yet accounted for
  for (const i of wanted) {
    if (i > next) children.push(spacer(offsets[i] - offsets[next]));
    const row = shown[i];
    let li = drawn.get(row.key);
    if (!li) {
      li = hooks.draw(row);
      drawn.set(row.key, li);
    }
    li.setAttribute('aria-posinset', String(i + 1));
    li.setAttribute('aria-setsize', String(shown.length));
    children.push(li);
    next = i + 1;
  }
  if (next < shown.length) children.push(spacer(offsets[shown.length] - offsets[next]));
  if (shown.length === 0 && emptyText) children.push(h('li', { class: 'row-empty', text: emptyText }));
  arrange(children);

  if (!visible) return false;
  let moved = false;
  for (const i of wanted) {
    const row = shown[i];
    const height = drawn.get(row.key).offsetHeight + (gap ?? 0);
    const shape = hooks.shape(row);
    typical.set(shape, height);
    lastHeight = height;
    const known = measured.get(row.key);
    if (known && known.shape === shape && known.height === height) continue;
    measured.set(row.key, { shape, height });
    if (Math.abs(heightAt(i) - height) > 0.5) moved = true;
  }
  if (moved) {
    offsetsStale = true;
    refreshOffsets();
    for (const child of list.children) if (child.classList.contains('row-spacer')) sizeSpacer(child, spacerHeight(child));
  }
  // What is in view stays there.
  const shift = anchor ? offsets[position.get(anchor.key)] - anchor.top : 0;
  if (Math.abs(shift) > 0.5) window.scrollBy(0, shift);
  return moved;
}

const heightAt = (i) => offsets[i + 1] - offsets[i];

function spacer(height) {
  return sizeSpacer(h('li', { class: 'row-spacer', 'aria-hidden': 'true' }), height);
}

// A spacer's own gap below counts as part of the rows it stands for. Set through the style
// object: the page allows no style attributes.
function sizeSpacer(li, height) {
  li.style.height = `${Math.max(0, height - (gap ?? 0))}px`;
  return li;
}

function spacerHeight(child) {
  // The rows a spacer stands for lie between its neighbours in the list.
  const before = child.previousElementSibling;
  const after = child.nextElementSibling;
  const from = before ? position.get(Number(before.dataset.key)) + 1 : 0;
  const to = after?.dataset.key ? position.get(Number(after.dataset.key)) : shown.length;
  return offsets[to] - offsets[from];
}

// The list's children made `children` without taking out an item that stays: moving the item
// with the focus would drop the focus.
function arrange(children) {
  const wantedSet = new Set(children);
  for (const child of [...list.children]) if (!wantedSet.has(child)) child.remove();
  let current = list.firstElementChild;
  for (const child of children) {
    if (child === current) {
      current = current.nextElementSibling;
      continue;
    }
    list.insertBefore(child, current);
  }
}
