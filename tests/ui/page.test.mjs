// The page's own small rules: what a typed name may be, the Dutch number texts, and the lines
// that name the causes the program counted.
import test from 'node:test';
import assert from 'node:assert/strict';
import { nameProblem, splitName } from '../../ui/js/name-input.js';
import { agreeing, counted, formatIntNl, isOn, photoCount } from '../../ui/js/format.js';
import { causeLines } from '../../ui/js/review-causes.js';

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
