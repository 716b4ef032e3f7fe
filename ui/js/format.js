// Dutch number and count texts.

export function formatIntNl(n) {
  const value = Math.trunc(Number(n) || 0);
  const digits = String(Math.abs(value)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return value < 0 ? `-${digits}` : digits;
}

// The one rule for a word after a count: singular for exactly one, plural for none and more.
export function agreeing(n, one, many) {
  return n === 1 ? one : many;
}

// "1 foto", "1.234 foto's".
export function counted(n, one, many) {
  return `${formatIntNl(n)} ${agreeing(n, one, many)}`;
}

export function photoCount(n) {
  return counted(n, 'foto', 'foto\'s');
}

// An option counts as on unless it is false, null, 0, empty text, an empty array or object.
export function isOn(value) {
  if (value === false || value === null || value === undefined || value === 0 || value === '') return false;
  if (Array.isArray(value)) return value.length > 0;
  if (typeof value === 'object') return Object.keys(value).length > 0;
  return true;
}

// Last path segment for display; the full path stays visible beside it.
export function baseName(path) {
  const parts = String(path).split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}
