// File names on the review screen, made the way the program makes them.

const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function slugify(text) {
  const slug = String(text ?? '')
    .replace(EDGE_SPACE, '')
    .replaceAll(' ', '_')
    .replace(/[^A-Za-z0-9_]/g, '')
    .replace(/_{2,}/g, '_')
    .replace(/^_+|_+$/g, '');
  return slug || 'Foto';
}

// The extension from the last dot, lower-cased, when something other than dots stands before it.
export function lowerExtension(filename) {
  const name = String(filename ?? '');
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || !/[^.]/.test(name.slice(0, dot))) return '';
  return name.slice(dot).toLowerCase();
}

// A bare creative name from a re-ask becomes slug + the original's lower-cased extension.
export function fileNameFromCreative(creativeName, originalFilename) {
  return slugify(creativeName) + lowerExtension(originalFilename);
}

// Why the program would refuse this destination name, or null when it is one plain file name.
export function nameProblem(name) {
  if (name === '') return 'Vul een naam in.';
  if (name === '.' || name === '..') return 'Deze naam is niet toegestaan.';
  if (/[/\\\0]/.test(name)) return 'Een naam mag geen "/", "\\" of nulteken bevatten.';
  return null;
}

// Splits a new name into the editable part and the kept extension.
export function splitName(newName, originalFilename) {
  const ext = lowerExtension(originalFilename);
  if (ext && newName.length > ext.length && newName.endsWith(ext)) {
    return { stem: newName.slice(0, -ext.length), ext };
  }
  return { stem: newName, ext: '' };
}

// Makes name unique among taken names as the program does: stem_1, stem_2, ...
export function uniqueName(name, taken, ext) {
  if (!taken.has(name)) return name;
  const stem = ext && name.endsWith(ext) ? name.slice(0, -ext.length) : name;
  for (let n = 1; ; n += 1) {
    const candidate = `${stem}_${n}${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
