// The review as the page holds it, kept in the tab's session storage so a reload does not lose
// the person's edits. Only the page's own view is kept; the program checks it against the disk
// before it is shown again.
const KEY = 'mirelune.review';

export function storeReview(rows, skipped = 0, failed = 0, duplicates = 0) {
  try {
    if (rows.length === 0) sessionStorage.removeItem(KEY);
    else sessionStorage.setItem(KEY, JSON.stringify({ version: 1, rows, skipped, failed, duplicates }));
  } catch {
    // Storage full or switched off: the review then lives as long as the page.
  }
}

export function loadStoredReview() {
  try {
    const saved = JSON.parse(sessionStorage.getItem(KEY) ?? 'null');
    if (saved?.version !== 1 || !Array.isArray(saved.rows)) return null;
    const rows = saved.rows.filter((row) => row && typeof row.item === 'object' && row.item
      && typeof row.stem === 'string' && typeof row.ext === 'string');
    return rows.length
      ? {
        rows,
        skipped: Number(saved.skipped) || 0,
        failed: Number(saved.failed) || 0,
        duplicates: Number(saved.duplicates) || 0,
      }
      : null;
  } catch {
    return null;
  }
}

export function clearStoredReview() {
  try {
    sessionStorage.removeItem(KEY);
  } catch {
    // nothing kept
  }
}
