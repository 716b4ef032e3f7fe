// What the user types as a new name. The program makes every name; the page only checks that
// a typed one is one plain file name, and keeps the extension out of the editable part.

// Why the program would refuse this name, or null when it is one plain file name.
export function nameProblem(name) {
  if (name === '') return 'Vul een naam in.';
  if (name === '.' || name === '..') return 'Deze naam is niet toegestaan.';
  if (/[/\\\0]/.test(name)) return 'Een naam mag geen "/", "\\" of nulteken bevatten.';
  return null;
}

// The program's name split into the editable stem and the extension it ends in, which is the
// original file's extension in lower case.
export function splitName(newName, originalFilename) {
  const original = String(originalFilename ?? '');
  const dot = original.lastIndexOf('.');
  const ext = dot > 0 ? original.slice(dot).toLowerCase() : '';
  if (ext.length > 1 && newName.length > ext.length && newName.endsWith(ext)) {
    return { stem: newName.slice(0, -ext.length), ext };
  }
  return { stem: newName, ext: '' };
}
