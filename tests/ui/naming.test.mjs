// The review screen's file names must match what the program itself would make.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileNameFromCreative, lowerExtension, nameProblem, slugify, splitName, uniqueName } from '../../ui/js/naming.js';
import { formatIntNl, isOn } from '../../ui/js/format.js';

test('slug', () => {
  const cases = [
    ['Kinderen spelen op het strand', 'Kinderen_spelen_op_het_strand'],
    ['al_samengevoegd', 'al_samengevoegd'],
    ['café', 'caf'],
    ['één', 'n'],
    ['zon-zee', 'zonzee'],
    ['zon\tzee', 'zonzee'],
    ['  twee  spaties  ', 'twee_spaties'],
    ['\u00a0nbsp\u00a0binnen\u00a0', 'nbspbinnen'],
    ['__a___b__', 'a_b'],
    ['', 'Foto'],
    ['   ', 'Foto'],
    ['___', 'Foto'],
    ['ééé', 'Foto'],
    ['regel\neen', 'regeleen'],
    ['Natuur | Naam: bos', 'Natuur_Naam_bos'],
  ];
  for (const [input, expected] of cases) assert.equal(slugify(input), expected, JSON.stringify(input));
});

test('file name from a re-asked creative name keeps the lower-cased extension', () => {
  assert.equal(fileNameFromCreative('Zonsondergang boven zee', 'IMG_1.JPG'), 'Zonsondergang_boven_zee.jpg');
  assert.equal(fileNameFromCreative('', 'a.WebP'), 'Foto.webp');
  assert.equal(lowerExtension('.jpg'), '');
  assert.equal(lowerExtension('...jpg'), '');
  assert.equal(lowerExtension('a.b.PNG'), '.png');
  assert.equal(lowerExtension('geen_extensie'), '');
});

test('names the program refuses', () => {
  for (const bad of ['', '.', '..', 'a/b.jpg', 'a\\b.jpg', 'a\0b.jpg', '../x.jpg']) {
    assert.ok(nameProblem(bad), JSON.stringify(bad));
  }
  for (const good of ['strand.jpg', '...jpg', '.verborgen.jpg', 'één.jpg']) assert.equal(nameProblem(good), null, good);
});

test('split and unique names', () => {
  assert.deepEqual(splitName('strand.jpg', 'IMG.JPG'), { stem: 'strand', ext: '.jpg' });
  assert.deepEqual(splitName('strand', 'IMG.JPG'), { stem: 'strand', ext: '' });
  assert.equal(uniqueName('a.jpg', new Set(['b.jpg']), '.jpg'), 'a.jpg');
  assert.equal(uniqueName('a.jpg', new Set(['a.jpg', 'a_1.jpg']), '.jpg'), 'a_2.jpg');
});

test('Dutch thousands and the option rule', () => {
  assert.deepEqual([1234567, 999, 0, -1234].map(formatIntNl), ['1.234.567', '999', '0', '-1.234']);
  for (const off of [false, null, 0, '', [], {}, undefined]) assert.equal(isOn(off), false, JSON.stringify(off));
  for (const on of [true, 1, 'x', [0], { a: 1 }, 'false']) assert.equal(isOn(on), true, JSON.stringify(on));
});
