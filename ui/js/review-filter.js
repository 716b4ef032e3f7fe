// Which rows the review shows: all of them, or those that needed attention when that filter was
// chosen. A row being mended stays in view until the filter is chosen again, so it does not
// vanish under the person's typing.
import { allRows, rowsNeedingAttention } from './review-rows.js';

let filter = 'all';
let filtered = new Set();

export const filterName = () => filter;
export const isShown = (row) => filter === 'all' || filtered.has(row);
export const shownRows = () => (filter === 'all' ? allRows() : allRows().filter((row) => filtered.has(row)));

// Returns how many rows the filter shows.
export function setFilter(next) {
  filter = next === 'attention' ? 'attention' : 'all';
  filtered = filter === 'attention' ? new Set(rowsNeedingAttention()) : new Set();
  return filter === 'all' ? allRows().length : filtered.size;
}

export function forgetRow(row) {
  filtered.delete(row);
}
