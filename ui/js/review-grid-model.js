// The grid view's arithmetic, free of the page: photos grouped by category, the groups laid out
// in lines of tiles, the lines that meet a stretch of the page, the arrow keys' steps from tile
// to tile, and the choice of several tiles by mouse and keyboard. Tiles are counted in one flat
// order: the groups one after the other, each in the order of the review.

// Groups in the order of the person's categories, then any other category in the order it first
// appears; a category without photos has no group.
export function groupBy(items, categoryOf, categories) {
  const groups = new Map(categories.map((category) => [category, []]));
  for (const item of items) {
    const category = categoryOf(item);
    if (!groups.has(category)) groups.set(category, []);
    groups.get(category).push(item);
  }
  return [...groups].filter(([, list]) => list.length > 0).map(([category, list]) => ({ category, items: list }));
}

// As many tiles of at least `min` wide as fit `width` with `gap` between them, at least one.
export const columnsFor = (width, min, gap) => Math.max(1, Math.floor((width + gap) / (min + gap)));

// sizes: the number of tiles of each group. Every group is a heading line and its tile lines;
// `gap` lies between tile lines and `groupGap` after each group.
export function layOut(sizes, columns, { heading, tile, gap, groupGap }) {
  const lines = [];
  const groups = [];
  let top = 0;
  let start = 0;
  sizes.forEach((size, group) => {
    const tilesTop = top + heading;
    const count = Math.ceil(size / columns);
    const height = heading + count * tile + Math.max(0, count - 1) * gap;
    groups.push({ top, height, tilesTop, start, size });
    lines.push({ group, top, height: heading, start, count: 0 });
    for (let line = 0; line < count; line += 1) {
      const first = line * columns;
      lines.push({ group, top: tilesTop + line * (tile + gap), height: tile, start: start + first, count: Math.min(columns, size - first) });
    }
    top += height + groupGap;
    start += size;
  });
  return { lines, groups, columns, height: Math.max(0, top - (sizes.length ? groupGap : 0)), total: start };
}

// The lines that reach into [from, to].
export function linesIn(lines, from, to) {
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (lines[mid].top + lines[mid].height < from) low = mid + 1;
    else high = mid;
  }
  const found = [];
  for (let i = low; i < lines.length && lines[i].top <= to; i += 1) found.push(lines[i]);
  return found;
}

// Which group a flat index lies in, and where within it.
export function placeOf(layout, index) {
  let low = 0;
  let high = layout.groups.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (layout.groups[mid].start <= index) low = mid;
    else high = mid - 1;
  }
  const offset = index - layout.groups[low].start;
  return { group: low, offset, line: Math.floor(offset / layout.columns), column: offset % layout.columns };
}

// The tile a key leads to from `index`. Up and down keep the column, across a group's edge too,
// and land on a short line's last tile when the column is beyond it.
export function step(layout, index, key) {
  const last = layout.total - 1;
  if (last < 0) return -1;
  const at = Math.min(Math.max(index, 0), last);
  const { groups, columns } = layout;
  const { group, offset, line, column } = placeOf(layout, at);
  const { start, size } = groups[group];
  const lastLine = Math.floor((size - 1) / columns);
  switch (key) {
    case 'ArrowLeft': return Math.max(0, at - 1);
    case 'ArrowRight': return Math.min(last, at + 1);
    case 'Home': return 0;
    case 'End': return last;
    case 'ArrowDown': {
      if (line < lastLine) return start + Math.min(offset + columns, size - 1);
      const next = groups[group + 1];
      return next ? next.start + Math.min(column, next.size - 1) : at;
    }
    case 'ArrowUp': {
      if (line > 0) return at - columns;
      const previous = groups[group - 1];
      if (!previous) return at;
      const top = Math.floor((previous.size - 1) / columns) * columns;
      return previous.start + Math.min(top + column, previous.size - 1);
    }
    default: return at;
  }
}

// The choice of several tiles: `chosen` keys, the `anchor` a range starts from, the `cursor`
// (the tile under the keyboard) and, during a run of Shift+arrows, the `base` chosen before the
// run began. `order` is the keys in flat order, `indexOf` their places.
export const newChoice = () => ({ chosen: new Set(), anchor: null, cursor: null, base: null });

function range(order, indexOf, from, to) {
  const a = indexOf.get(from) ?? indexOf.get(to);
  const b = indexOf.get(to);
  return order.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// A click: alone it chooses only this tile, with Ctrl it adds or drops it, with Shift it chooses
// the run from the anchor (added to the rest with Ctrl as well).
export function click(choice, order, indexOf, key, { ctrl = false, shift = false } = {}) {
  if (shift) {
    const run = range(order, indexOf, choice.anchor ?? key, key);
    if (!ctrl) choice.chosen.clear();
    for (const k of run) choice.chosen.add(k);
    choice.anchor ??= key;
  } else if (ctrl) {
    toggle(choice, key);
  } else {
    choice.chosen = new Set([key]);
    choice.anchor = key;
  }
  choice.cursor = key;
  choice.base = null;
}

// The keyboard moved to `key`. Shift+arrows add the run from where they began to here to what
// was chosen before; a plain arrow only moves.
export function moveTo(choice, order, indexOf, key, { shift = false } = {}) {
  if (shift) {
    if (!choice.base) {
      choice.base = new Set(choice.chosen);
      choice.anchor = choice.cursor ?? key;
    }
    choice.chosen = new Set([...choice.base, ...range(order, indexOf, choice.anchor, key)]);
  } else {
    choice.base = null;
  }
  choice.cursor = key;
}

export function toggle(choice, key) {
  if (choice.chosen.has(key)) choice.chosen.delete(key);
  else choice.chosen.add(key);
  choice.anchor = key;
  choice.cursor = key;
  choice.base = null;
}

export function chooseAll(choice, order, all = true) {
  choice.chosen = new Set(all ? order : []);
  choice.base = null;
}

// Keys that are no longer shown leave the choice; the cursor goes to the first tile if its own
// went.
export function keepOnly(choice, indexOf, first = null) {
  for (const key of choice.chosen) if (!indexOf.has(key)) choice.chosen.delete(key);
  if (choice.base) for (const key of choice.base) if (!indexOf.has(key)) choice.base.delete(key);
  if (!indexOf.has(choice.anchor)) choice.anchor = null;
  if (!indexOf.has(choice.cursor)) choice.cursor = first;
}
