// The review as a grid of photos grouped by category, beside the list: people check photos
// faster by looking than by reading. Several photos are chosen by mouse or keyboard, and the
// bar (review-grid-bar.js) does with them what the list's rows do; the rows themselves, their
// ticks and the filter stay review.js's. Only the tiles near the
// view are drawn, and only they fetch their thumbnails, so 5,000 photos scroll as lightly as 50.
import { $, h, middleCut } from './dom.js';
import { isOn, photoCount } from './format.js';
import { chooseAll, click, columnsFor, groupBy, keepOnly, layOut, linesIn, moveTo, newChoice, placeOf, step, toggle } from './review-grid-model.js';
import { showThumb } from './review-thumbs.js';
import { allRows, composedName, onRowsChanged, rowAttention } from './review-rows.js';
import { isShown } from './review-filter.js';
import { revealRow } from './review-list.js';
import { initGridBar, renderGridBar } from './review-grid-bar.js';

const VIEW_KEY = 'mirelune.review.view';
const SIZES = { tile: 236, heading: 46, gap: 14, groupGap: 18 };
const TILE_WITHOUT_THUMB = 104; // the tile's height when the options hide the previews
const TILE_MIN = 176;
const THUMB_HEIGHT = 156; // .grid-thumb's height
const THUMB_INSET = 18; // the tile's padding and border, left and right: the rest is the picture's width
// Thumbnail boxes the grid asks for, up to the program's largest: a few, so that tiles of
// slightly different widths and screens share their thumbnails.
const THUMB_SIDES = [240, 360, 480];
const AHEAD_PX = 480; // drawn beyond the window's edges, so a scroll meets tiles already there
const KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);

let ctx;
let view = 'list';
let root;
let layout = layOut([], 1, SIZES);
let groups = []; // { category, items: rows }
let order = []; // row keys in flat order
let rowOf = new Map(); // key -> row
let indexOf = new Map(); // key -> flat index
let tileWidth = TILE_MIN;
let thumbSide = THUMB_SIDES[0];
let choice = newChoice();
const tiles = new Map(); // key -> { el, row, look } of the tiles drawn
const sections = new Map(); // category -> { el, list, heading, count } of the groups drawn
let drawQueued = false;
let stale = true;
let drawnWidth = 0;
let nextSection = 1;
let sizes = SIZES;
const scrolledTo = { list: 0, grid: 0 }; // each view comes back where it was left

export function initReviewGrid(context) {
  ctx = context;
  root = $('review-grid');
  $('review-view-list').addEventListener('click', () => showView('list'));
  $('review-view-grid').addEventListener('click', () => showView('grid'));
  root.addEventListener('click', onClick);
  root.addEventListener('keydown', onKey);
  root.addEventListener('dblclick', (event) => {
    const key = keyOfTile(event.target);
    if (key !== null) openInList(key);
  });
  root.addEventListener('focusin', (event) => {
    const key = keyOfTile(event.target);
    if (key === null) return;
    if (choice.cursor !== key) {
      choice.cursor = key;
      paintAll();
    }
    // Tabbed into from outside: the tile comes out from under the sticky header.
    if (!root.contains(event.relatedTarget)) bringIntoView(tiles.get(key)?.el);
  });
  initGridBar({
    chosenRows,
    clearChoice: () => {
      chooseAll(choice, order, false);
      paintAll();
    },
    categories: () => ctx.state?.categories ?? [],
  });
  window.addEventListener('scroll', queueDraw, { passive: true });
  // The grid's own height follows its lines; only a new width lays them out again.
  new ResizeObserver(() => {
    if (view === 'grid' && root.clientWidth !== drawnWidth) relayout();
  }).observe(root);
  onRowsChanged(() => {
    stale = true;
    if (view === 'grid') relayout();
  });
  try {
    if (localStorage.getItem(VIEW_KEY) === 'grid') showView('grid', { focus: false });
  } catch {
    // Storage switched off: the review opens as a list.
  }
}

function showView(next, { focus = true } = {}) {
  if (next === view && focus) return;
  scrolledTo[view] = window.scrollY;
  view = next;
  const grid = next === 'grid';
  $('review-view-list').setAttribute('aria-pressed', String(!grid));
  $('review-view-grid').setAttribute('aria-pressed', String(grid));
  $('review-list').hidden = grid;
  $('review-hint').hidden = grid;
  $('grid-bar').hidden = !grid;
  root.hidden = !grid;
  try {
    localStorage.setItem(VIEW_KEY, next);
  } catch {
    // Not remembered; this review keeps it all the same.
  }
  if (grid) relayout();
  else clearDrawn();
  window.scrollTo(0, scrolledTo[next]);
  if (focus) $(grid ? 'review-view-grid' : 'review-view-list').focus();
}

// Groups and lines anew after any change of the rows or the width.
function relayout() {
  const width = root.clientWidth;
  drawnWidth = width;
  if (width === 0) return; // hidden: the size observer calls again once it shows
  const categories = ctx.state?.categories ?? [];
  const shown = allRows().filter(isShown);
  groups = groupBy(shown, (row) => String(row.item.category ?? ''), categories);
  order = groups.flatMap((group) => group.items.map((row) => row.key));
  rowOf = new Map(shown.map((row) => [row.key, row]));
  indexOf = new Map(order.map((key, i) => [key, i]));
  const columns = columnsFor(width, TILE_MIN, SIZES.gap);
  tileWidth = (width - (columns - 1) * SIZES.gap) / columns;
  thumbSide = sideCovering(tileWidth - THUMB_INSET, THUMB_HEIGHT);
  const thumbs = isOn(ctx.state?.settings?.show_thumbnails);
  if (root.classList.contains('no-thumbs') === thumbs) clearDrawn(); // the option changed: tiles anew
  sizes = thumbs ? SIZES : { ...SIZES, tile: TILE_WITHOUT_THUMB };
  layout = layOut(groups.map((group) => group.items.length), columns, sizes);
  keepOnly(choice, indexOf, order[0] ?? null);
  root.style.height = `${layout.height}px`;
  root.classList.toggle('no-thumbs', !thumbs);
  stale = false;
  renderGridBar(choice.chosen.size);
  draw();
}

// The smallest box whose thumbnail fills a width x height frame in device pixels, wide photos
// meeting its width and tall ones its height, so the tile shows the photo unscaled or shrunk.
function sideCovering(width, height) {
  const need = Math.ceil(Math.max(width, height) * (window.devicePixelRatio || 1));
  return THUMB_SIDES.find((side) => side >= need) ?? THUMB_SIDES.at(-1);
}

function queueDraw() {
  if (view !== 'grid' || drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    if (view === 'grid') draw();
  });
}

// The groups and tiles that reach into the window (and a little beyond) are drawn, the rest
// taken away; the tile under the keyboard always stays, so the focus is never lost.
function draw() {
  if (stale) {
    relayout();
    return;
  }
  if (root.clientWidth === 0) return; // another screen is shown
  const focusedKey = keyOfTile(document.activeElement);
  const top = root.getBoundingClientRect().top;
  const lines = linesIn(layout.lines, -top - AHEAD_PX, -top + window.innerHeight + AHEAD_PX);
  const wanted = new Map(); // group -> flat indexes
  for (const line of lines) {
    if (!wanted.has(line.group)) wanted.set(line.group, []);
    for (let i = line.start; i < line.start + line.count; i += 1) wanted.get(line.group).push(i);
  }
  const cursor = indexOf.get(choice.cursor);
  if (cursor !== undefined) {
    const { group } = placeOf(layout, cursor);
    if (!wanted.has(group)) wanted.set(group, []);
    if (!wanted.get(group).includes(cursor)) wanted.get(group).push(cursor);
  }
  const keep = new Set([...wanted.values()].flat().map((i) => order[i]));
  for (const [key, tile] of tiles) {
    if (keep.has(key) && rowOf.get(key) === tile.row) continue;
    tile.el.remove(); // a thumbnail it still waited for is not fetched
    tiles.delete(key);
  }
  const keepGroups = new Set([...wanted.keys()].map((g) => groups[g].category));
  for (const [category, section] of sections) {
    if (!keepGroups.has(category)) {
      section.el.remove();
      sections.delete(category);
    }
  }
  const sectionEls = [];
  for (const g of [...wanted.keys()].sort((a, b) => a - b)) {
    const section = sectionFor(g);
    sectionEls.push(section.el);
    const indexes = wanted.get(g).sort((a, b) => a - b);
    placeInOrder(section.list, indexes.map((i) => tileFor(order[i]).el));
    for (const i of indexes) paintTile(tiles.get(order[i]), i);
  }
  placeInOrder(root, sectionEls);
  const empty = root.querySelector('.grid-empty');
  if (layout.total === 0 && !empty) root.append(h('p', { class: 'grid-empty', text: emptyText() }));
  else if (layout.total > 0) empty?.remove();
  if (focusedKey !== null && tiles.has(focusedKey) && document.activeElement !== tiles.get(focusedKey).el) {
    tiles.get(focusedKey).el.focus({ preventScroll: true });
  }
}

const emptyText = () => (allRows().length === 0
  ? 'Er zijn geen voorstellen meer over. Kies Annuleren om terug te gaan.'
  : 'Geen enkele foto past bij dit filter.');

// Children in the given order, moving only what is out of place: a moved element loses focus.
function placeInOrder(parent, elements) {
  const wanted = new Set(elements);
  let next = parent.firstChild;
  for (const el of elements) {
    while (next && next !== el && !wanted.has(next)) next = next.nextSibling;
    if (next === el) next = next.nextSibling;
    else parent.insertBefore(el, next);
  }
}

function sectionFor(g) {
  const { category, items } = groups[g];
  let section = sections.get(category);
  if (!section) {
    const id = `grid-heading-${nextSection++}`;
    const heading = h('h2', { class: 'grid-heading', id });
    const list = h('div', { class: 'grid-tiles', role: 'listbox', 'aria-multiselectable': 'true', 'aria-labelledby': id });
    section = { el: h('section', { class: 'grid-group' }, heading, list), list, heading, count: null };
    sections.set(category, section);
  }
  const place = layout.groups[g];
  section.el.style.top = `${place.top}px`;
  section.el.style.height = `${place.height}px`;
  const count = photoCount(items.length);
  if (section.count !== count) {
    section.count = count;
    section.heading.replaceChildren(h('span', { class: 'grid-heading-name', text: category }), ' ', h('span', { class: 'grid-count', text: count }));
  }
  return section;
}

function tileFor(key) {
  let tile = tiles.get(key);
  if (tile) return tile;
  const row = rowOf.get(key);
  // Named by what it shows: the new name, the photo's own name, its mark and whether it moves.
  const el = h('div', {
    class: 'grid-tile', role: 'option', id: `grid-tile-${key}`, tabindex: '-1', dataset: { key: String(key) },
    title: 'Dubbelklik of Enter: de naam in de lijst aanpassen',
  },
    h('div', { class: 'grid-thumb' }),
    h('div', { class: 'grid-name' }),
    h('div', { class: 'grid-original' }),
    h('div', { class: 'grid-mark', hidden: true }),
    h('span', { class: 'grid-flag', text: 'Wordt niet verplaatst', hidden: true }),
    h('span', { class: 'grid-check', 'aria-hidden': 'true', text: '✓' }));
  tile = { el, row, look: null, name: null };
  if (isOn(ctx.state?.settings?.show_thumbnails)) showThumb(el.querySelector('.grid-thumb'), String(row.item.src_path ?? ''), thumbSide);
  tiles.set(key, tile);
  return tile;
}

// One tile after a change, or when it is drawn; written only where something differs.
function paintTile(tile, index) {
  const { el, row } = tile;
  const { item } = row;
  const mark = rowAttention(row);
  const chosen = choice.chosen.has(row.key);
  const place = placeOf(layout, index);
  const setSize = groups[place.group].items.length;
  // Most tiles are unchanged from one frame of a scroll to the next.
  const look = [index, setSize, layout.columns, tileWidth, sizes.tile, chosen, choice.cursor === row.key, composedName(row),
    item.filename, mark?.text, mark?.kind, row.checked, row.reask].join('\u0000');
  if (tile.look === look) return;
  tile.look = look;
  el.style.top = `${place.line * (sizes.tile + sizes.gap)}px`;
  el.style.left = `${place.column * (tileWidth + SIZES.gap)}px`;
  el.style.width = `${tileWidth}px`;
  el.setAttribute('aria-posinset', String(place.offset + 1));
  el.setAttribute('aria-setsize', String(setSize));
  el.setAttribute('aria-selected', String(chosen));
  el.tabIndex = choice.cursor === row.key ? 0 : -1;
  const name = composedName(row);
  const filename = String(item.filename ?? '');
  if (tile.name !== name) {
    tile.name = name;
    el.querySelector('.grid-name').replaceChildren(middleCut(name));
  }
  const original = el.querySelector('.grid-original');
  if (original.textContent !== filename) original.replaceChildren(middleCut(filename));
  const pending = row.reask === 'queued' || row.reask === 'running';
  const markEl = el.querySelector('.grid-mark');
  const markText = pending ? 'Nieuw voorstel wordt gevraagd…' : mark?.text ?? '';
  markEl.hidden = !markText;
  markEl.textContent = markText;
  markEl.title = markText;
  markEl.className = `grid-mark is-${pending ? 'pending' : mark?.kind ?? 'none'}`;
  el.querySelector('.grid-flag').hidden = row.checked;
  el.classList.toggle('is-chosen', chosen);
  el.classList.toggle('is-excluded', !row.checked);
  el.classList.toggle('has-problem', mark?.kind === 'error');
  el.classList.toggle('is-pending', pending);
  el.setAttribute('aria-busy', String(pending));
}

function paintAll() {
  for (const [key, tile] of tiles) {
    const index = indexOf.get(key);
    if (index !== undefined) paintTile(tile, index);
  }
  renderGridBar(choice.chosen.size);
}

function clearDrawn() {
  tiles.clear();
  sections.clear();
  root.replaceChildren();
}

function keyOfTile(el) {
  const tile = el?.closest?.('.grid-tile');
  if (!tile || !root.contains(tile)) return null;
  const key = Number(tile.dataset.key);
  return indexOf.has(key) ? key : null;
}

const chosenRows = () => order.filter((key) => choice.chosen.has(key)).map((key) => rowOf.get(key));

function onClick(event) {
  const key = keyOfTile(event.target);
  if (key === null) return;
  click(choice, order, indexOf, key, { ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey });
  paintAll();
  tiles.get(key)?.el.focus({ preventScroll: true });
}

function onKey(event) {
  const key = keyOfTile(event.target);
  if (key === null) return;
  const ctrl = event.ctrlKey || event.metaKey;
  if (event.key === ' ' && !ctrl) {
    event.preventDefault();
    toggle(choice, key);
    paintAll();
  } else if (event.key.toLowerCase() === 'a' && ctrl) {
    event.preventDefault();
    chooseAll(choice, order);
    paintAll();
  } else if (event.key === 'Enter') {
    event.preventDefault();
    openInList(key);
  } else if (event.key === 'Escape' && choice.chosen.size > 0) {
    event.preventDefault();
    chooseAll(choice, order, false);
    paintAll();
  } else if (KEYS.has(event.key) && !event.altKey) {
    event.preventDefault();
    const target = order[stepFrom(indexOf.get(key), event.key)];
    if (target === undefined) return;
    moveTo(choice, order, indexOf, target, { shift: event.shiftKey });
    draw();
    paintAll();
    const el = tiles.get(target)?.el;
    el?.focus({ preventScroll: true });
    bringIntoView(el);
  }
}

// The photo's row in the list, with its name field under the keyboard: names are typed there.
function openInList(key) {
  const row = rowOf.get(key);
  showView('list', { focus: false });
  revealRow(row)?.querySelector('.row-name')?.focus();
}

// Page Up and Down go as many lines as the window shows.
function stepFrom(index, key) {
  if (key !== 'PageUp' && key !== 'PageDown') return step(layout, index, key);
  const lines = Math.max(1, Math.floor((window.innerHeight - stickyBottom()) / (sizes.tile + sizes.gap)));
  let at = index;
  for (let i = 0; i < lines; i += 1) at = step(layout, at, key === 'PageUp' ? 'ArrowUp' : 'ArrowDown');
  return at;
}

const stickyBottom = () => document.querySelector('#screen-review .review-sticky')?.getBoundingClientRect().bottom ?? 0;

// Scrolls just enough that the tile is clear of the sticky header and the window's bottom.
function bringIntoView(el) {
  if (!el) return;
  const box = el.getBoundingClientRect();
  const topEdge = stickyBottom() + 8;
  if (box.top < topEdge) window.scrollBy(0, box.top - topEdge);
  else if (box.bottom > window.innerHeight - 8) window.scrollBy(0, box.bottom - window.innerHeight + 8);
}

