// The grid view's arithmetic: grouping, the lines in a stretch of the page, the arrow keys'
// steps over group edges and short lines, and the choice by click and keyboard.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chooseAll, click, columnsFor, groupBy, keepOnly, layOut, linesIn, moveTo, newChoice, step, toggle } from '../../ui/js/review-grid-model.js';

const SIZES = { heading: 40, tile: 100, gap: 10, groupGap: 20 };

test('groups follow the categories list, then the others as they first appear', () => {
  const photos = [['a', 'Natuur'], ['b', 'Zee'], ['c', 'Familie'], ['d', 'Natuur'], ['e', 'Bergen'], ['f', 'Zee']];
  const groups = groupBy(photos, ([, category]) => category, ['Familie', 'Vakantie', 'Natuur']);
  assert.deepEqual(groups.map((g) => [g.category, g.items.map(([name]) => name).join('')]),
    [['Familie', 'c'], ['Natuur', 'ad'], ['Zee', 'bf'], ['Bergen', 'e']]);
});

test('columns of at least the least width, never none', () => {
  const cases = [[1000, 180, 14, 5], [193, 180, 14, 1], [194 * 6 - 14, 180, 14, 6], [0, 180, 14, 1]];
  for (const [width, min, gap, columns] of cases) assert.equal(columnsFor(width, min, gap), columns, `${width}`);
});

test('lines: a heading and the tile lines of each group, and the ones a stretch reaches', () => {
  const layout = layOut([5, 2], 3, SIZES);
  // Group 0: heading 0-40, lines at 40 and 150 (to 250); gap 20; group 1 from 270: heading, line at 310.
  assert.deepEqual(layout.lines.map((l) => [l.group, l.top, l.height, l.start, l.count]), [
    [0, 0, 40, 0, 0], [0, 40, 100, 0, 3], [0, 150, 100, 3, 2], [1, 270, 40, 5, 0], [1, 310, 100, 5, 2],
  ]);
  assert.equal(layout.height, 410);
  assert.equal(layout.total, 7);
  const tops = (from, to) => linesIn(layout.lines, from, to).map((l) => l.top);
  assert.deepEqual(tops(0, 0), [0]);
  assert.deepEqual(tops(135, 160), [40, 150], 'a line reaching into the stretch counts');
  assert.deepEqual(tops(251, 269), [], 'the space between groups');
  assert.deepEqual(tops(-500, 5000), [0, 40, 150, 270, 310]);
  assert.deepEqual(tops(1000, 2000), []);
  assert.deepEqual(layOut([], 3, SIZES), { lines: [], groups: [], columns: 3, height: 0, total: 0 });
});

test('arrow keys keep the column across group edges and land on short lines', () => {
  // Three columns; group 0 has 5 tiles (0-2, 3-4), group 1 has 1 (5), group 2 has 4 (6-8, 9).
  const layout = layOut([5, 1, 4], 3, SIZES);
  const cases = [
    [2, 'ArrowDown', 4, 'column 3 onto the short line ends at its last tile'],
    [1, 'ArrowDown', 4, 'same column on the next line'],
    [4, 'ArrowDown', 5, 'into a group of one'],
    [5, 'ArrowDown', 6, 'column 1 of the next group'],
    [9, 'ArrowDown', 9, 'the last line stays'],
    [6, 'ArrowUp', 5, 'up into a group of one'],
    [5, 'ArrowUp', 3, 'up onto the short last line, same column'],
    [3, 'ArrowUp', 0, 'up within a group'],
    [0, 'ArrowUp', 0, 'the first line stays'],
    [8, 'ArrowUp', 5, 'column 3 up into a group of one'],
    [4, 'ArrowRight', 5, 'right runs on into the next group'],
    [5, 'ArrowLeft', 4, 'left runs back'],
    [0, 'ArrowLeft', 0, 'nothing before the first'],
    [9, 'ArrowRight', 9, 'nothing after the last'],
    [4, 'Home', 0, 'home'],
    [4, 'End', 9, 'end'],
  ];
  for (const [from, key, to, why] of cases) assert.equal(step(layout, from, key), to, `${from} ${key}: ${why}`);
  assert.equal(step(layOut([], 3, SIZES), 0, 'ArrowDown'), -1, 'no tiles');
});

test('choosing: click, Ctrl-click, Shift-click, and Shift+arrows from where they began', () => {
  const order = ['a', 'b', 'c', 'd', 'e', 'f'];
  const indexOf = new Map(order.map((k, i) => [k, i]));
  const choice = newChoice();
  const chosen = () => [...choice.chosen].sort().join('');

  click(choice, order, indexOf, 'b');
  click(choice, order, indexOf, 'd', { shift: true });
  assert.equal(chosen(), 'bcd');
  click(choice, order, indexOf, 'f', { ctrl: true });
  click(choice, order, indexOf, 'c', { ctrl: true });
  assert.equal(chosen(), 'bdf');
  click(choice, order, indexOf, 'a', { shift: true });
  assert.equal(chosen(), 'abc', 'Shift-click runs from the last Ctrl-clicked tile and replaces the rest');
  click(choice, order, indexOf, 'e', { shift: true, ctrl: true });
  assert.equal(chosen(), 'abcde', 'with Ctrl too the run is added');

  click(choice, order, indexOf, 'a');
  moveTo(choice, order, indexOf, 'c'); // a plain arrow only moves
  assert.equal(chosen(), 'a');
  moveTo(choice, order, indexOf, 'd', { shift: true });
  moveTo(choice, order, indexOf, 'e', { shift: true });
  assert.equal(chosen(), 'acde', 'the run starts at the tile the keyboard was on, the earlier choice stays');
  moveTo(choice, order, indexOf, 'b', { shift: true });
  assert.equal(chosen(), 'abc', 'going back past the start turns the run round');
  toggle(choice, 'f');
  assert.equal(chosen(), 'abcf');
  toggle(choice, 'f');
  assert.equal(chosen(), 'abc');
  assert.equal(choice.cursor, 'f');

  chooseAll(choice, order);
  assert.equal(chosen(), 'abcdef');
  // Tiles filtered out leave the choice; the cursor goes to the first if its own went.
  keepOnly(choice, new Map([['a', 0], ['c', 1]]), 'a');
  assert.equal(chosen(), 'ac');
  assert.equal(choice.cursor, 'a');
  chooseAll(choice, order, false);
  assert.equal(chosen(), '');
});
