// The page's own small rules: what a typed name may be, the Dutch number texts, the lines that
// name the causes the program counted, and which review rows need a look.
import test from 'node:test';
import assert from 'node:assert/strict';
import { nameProblem, splitName } from '../../ui/js/name-input.js';
import { agreeing, counted, formatIntNl, isOn, photoCount } from '../../ui/js/format.js';
import { causeLines } from '../../ui/js/review-causes.js';
import { attentionCount, changed, makeRow, rowAttention, setRows } from '../../ui/js/review-rows.js';

test('names the program refuses', () => {
  for (const bad of ['', '.', '..', 'a/b.jpg', 'a\\b.jpg', 'a\0b.jpg', '../x.jpg']) {
    assert.ok(nameProblem(bad), JSON.stringify(bad));
  }
  for (const good of ['strand.jpg', '...jpg', '.verborgen.jpg', 'één.jpg']) assert.equal(nameProblem(good), null, good);
});

test('the extension stays out of the editable part', () => {
  const cases = [
    ['strand.jpg', 'IMG.JPG', { stem: 'strand', ext: '.jpg' }],
    ['20230715_strand_2.png', 'a.b.PNG', { stem: '20230715_strand_2', ext: '.png' }],
    ['strand', 'IMG.JPG', { stem: 'strand', ext: '' }],
    ['.jpg', 'IMG.JPG', { stem: '.jpg', ext: '' }],
    ['strand.jpg', '.jpg', { stem: 'strand.jpg', ext: '' }],
    ['strand.', 'geen_extensie.', { stem: 'strand.', ext: '' }],
  ];
  for (const [name, original, expected] of cases) assert.deepEqual(splitName(name, original), expected, name);
});

test('Dutch thousands and the option rule', () => {
  assert.deepEqual([1234567, 999, 0, -1234].map(formatIntNl), ['1.234.567', '999', '0', '-1.234']);
  for (const off of [false, null, 0, '', [], {}, undefined]) assert.equal(isOn(off), false, JSON.stringify(off));
  for (const on of [true, 1, 'x', [0], { a: 1 }, 'false']) assert.equal(isOn(on), true, JSON.stringify(on));
});

test('a count and the words after it agree', () => {
  assert.deepEqual([0, 1, 2, 1234].map(photoCount), ["0 foto's", '1 foto', "2 foto's", "1.234 foto's"]);
  assert.deepEqual([0, 1, 2].map((n) => counted(n, 'eerdere regel wordt', 'eerdere regels worden')), [
    '0 eerdere regels worden',
    '1 eerdere regel wordt',
    '2 eerdere regels worden',
  ]);
  assert.deepEqual([0, 1, 2].map((n) => agreeing(n, 'kon', 'konden')), ['konden', 'kon', 'konden']);
});

test('at most two lines name the causes, the most common first', () => {
  const cause = (count, text) => ({ count, text });
  const cases = [
    [[], []],
    [[cause(240, 'de server is weg.')], ['Reden: de server is weg.']],
    [[cause(3, 'a'), cause(1, 'b')], ["3 foto's: a", '1 foto: b']],
    [[cause(5, 'a'), cause(2, 'b'), cause(1, 'c'), cause(1, 'd')], ["5 foto's: a", "4 foto's: 3 andere redenen, vooral: b"]],
    // What the program would never send is left out rather than shown as "undefined".
    [[cause(0, 'x'), { text: 'y' }, cause(2, ''), null, cause(2, 'z')], ['Reden: z']],
  ];
  for (const [causes, lines] of cases) assert.deepEqual(causeLines(causes), lines, JSON.stringify(causes));
});

test('which rows need a look: clashes count only ticked rows in the same folder', () => {
  const row = (name, { category = 'Natuur', dir, checked = true, uncertain } = {}) => {
    const made = makeRow({ filename: 'IMG.JPG', new_name: name, category, ...(uncertain ? { uncertain } : {}) });
    made.checked = checked;
    if (dir !== undefined) made.dest = { dir, exists: false, error: null };
    return made;
  };
  const CLASH = 'Deze naam komt in deze map vaker voor; alleen de eerste foto wordt dan verplaatst.';
  const cases = [
    // Until the program names the folder, the category stands in for it.
    ['same name, same category', [row('bos.jpg'), row('bos.jpg')], [CLASH, CLASH]],
    ['same name, other category', [row('bos.jpg'), row('bos.jpg', { category: 'Feest' })], [null, null]],
    ['same name, other folder', [row('bos.jpg', { dir: '/a' }), row('bos.jpg', { dir: '/b' })], [null, null]],
    ['an unticked row is not moved, so clashes with none', [row('bos.jpg'), row('bos.jpg', { checked: false })], [null, null]],
    ['a bad name comes first', [row('a/b.jpg', { uncertain: true }), row('a/b.jpg')], ['Een naam mag geen "/", "\\" of nulteken bevatten.', 'Een naam mag geen "/", "\\" of nulteken bevatten.']],
    ['unsure', [row('bos.jpg', { uncertain: true }), row('meer.jpg')], ['onzeker voorstel', null]],
  ];
  for (const [what, rows, texts] of cases) {
    setRows(rows);
    assert.deepEqual(rows.map((r) => rowAttention(r)?.text ?? null), texts, what);
    assert.equal(attentionCount(), texts.filter(Boolean).length, what);
  }
  // A change made on a row counts once it is told.
  const [first, second] = [row('bos.jpg'), row('bos.jpg')];
  setRows([first, second]);
  assert.equal(attentionCount(), 2);
  second.stem = 'meer';
  changed([second]);
  assert.equal(attentionCount(), 0);
});
