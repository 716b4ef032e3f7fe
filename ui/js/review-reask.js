// Asking the classifier again, for one row or for the rows shown, worked through one photo at a
// time so the rest of the list stays usable. The person's own edit wins over a re-ask that has
// not started yet, and "Stoppen" ends the run after the photo being asked.
import { $, setMessage } from './dom.js';
import { errorText, rawCall } from './api.js';
import { photoCount } from './format.js';
import { allRows, composedName, hasRow, inReask } from './review-rows.js';

const reask = { queue: [], running: false, stop: false, done: 0, total: 0, changed: 0, same: 0, failed: 0, error: '' };
let review; // { refresh(rows), newAnswer(row, fresh, sent), blocked() }

export function initReask(hooks) {
  review = hooks;
  $('reask-stop').addEventListener('click', () => {
    reask.stop = true;
    $('reask-stop').setAttribute('aria-disabled', 'true');
  });
}

export const reaskRunning = () => reask.running;

// A new review: whatever was queued for the last one is dropped.
export function resetReask() {
  for (const row of reask.queue) row.reask = 'idle';
  reask.queue = [];
  reask.stop = true;
}

export function queueReask(chosen) {
  const fresh = chosen.filter((row) => !inReask(row) && hasRow(row));
  if (fresh.length === 0 || review.blocked()) return;
  if (!reask.running) Object.assign(reask, { done: 0, total: 0, changed: 0, same: 0, failed: 0, error: '', stop: false });
  for (const row of fresh) {
    row.reask = 'queued';
    reask.queue.push(row);
  }
  reask.total += fresh.length;
  setMessage($('review-message'), '');
  review.refresh(fresh);
  renderProgress();
  if (!reask.running) run();
}

// The person's own edit wins over a re-ask that has not started yet.
export function unqueue(row) {
  if (row.reask !== 'queued') return;
  row.reask = 'idle';
  dropQueued(row);
  renderProgress();
}

// A row that left the review is not asked for.
export function dropQueued(row) {
  const at = reask.queue.indexOf(row);
  if (at < 0) return;
  reask.queue.splice(at, 1);
  reask.total -= 1;
}

function renderProgress() {
  const box = $('reask-progress');
  box.hidden = !reask.running;
  if (!reask.running) return;
  const fraction = reask.total ? reask.done / reask.total : 0;
  $('reask-fill').style.width = `${(fraction * 100).toFixed(1)}%`;
  $('reask-bar').setAttribute('aria-valuenow', String(reask.done));
  $('reask-bar').setAttribute('aria-valuemax', String(reask.total));
  $('reask-label').textContent = `Opnieuw vragen: ${reask.done} van ${reask.total}`;
}

async function run() {
  reask.running = true;
  $('reask-stop').setAttribute('aria-disabled', 'false');
  renderProgress();
  review.refresh([]);
  while (reask.queue.length && !reask.stop) {
    const row = reask.queue.shift();
    row.reask = 'running';
    review.refresh([row]);
    const sent = { ...structuredClone(row.item), new_name: composedName(row) };
    // The program makes the final name; it needs the names the other rows hold to avoid them.
    const held = [];
    for (const other of allRows()) if (other !== row) held.push(composedName(other));
    let fresh = null;
    let failure = null;
    try {
      const answer = await rawCall('rename_selection', [sent], held);
      fresh = Array.isArray(answer?.updated) ? answer.updated[0] : null;
      failure = Array.isArray(answer?.failed) ? answer.failed.find((f) => f?.index === 0) : null;
    } catch (error) {
      reask.error ||= errorText(error);
    }
    if (!hasRow(row)) {
      reask.total -= 1;
    } else {
      const answered = !failure && fresh && typeof fresh === 'object' && typeof fresh.new_name === 'string';
      if (failure && typeof failure.error === 'string') reask.error ||= failure.error;
      if (!answered) {
        reask.failed += 1;
        row.reask = 'failed';
      } else {
        if (fresh.category === sent.category && fresh.new_name === sent.new_name) {
          // The classifier answered as before: the photo keeps its proposal, nothing failed.
          reask.same += 1;
        } else {
          reask.changed += 1;
        }
        row.reask = 'idle';
        review.newAnswer(row, fresh, sent);
      }
      reask.done += 1;
    }
    renderProgress();
    review.refresh([row]);
  }
  const stopped = reask.queue.length;
  for (const row of reask.queue) row.reask = 'idle';
  const left = reask.queue;
  reask.queue = [];
  reask.running = false;
  const wasOnStop = document.activeElement === $('reask-stop');
  renderProgress();
  if (wasOnStop) $('review-reask').focus();
  review.refresh(left);
  report(stopped);
}

function report(stopped) {
  const { changed, same, failed } = reask;
  const got = (n) => `${photoCount(n)} ${n === 1 ? 'kreeg' : 'kregen'} een nieuw voorstel`;
  const alike = (n) => `${photoCount(n)} ${n === 1 ? 'kreeg' : 'kregen'} hetzelfde voorstel`;
  const kept = (n) => `${photoCount(n)} ${n === 1 ? 'houdt zijn' : 'houden hun'} naam omdat het opnieuw vragen mislukte`;
  const reason = reask.error && failed ? ` Reden: ${reask.error.replace(/\.$/, '')}.` : '';
  let text;
  let kind;
  if (changed + same === 0 && failed > 0) {
    text = failed === 1 ? 'Er kwam geen nieuw voorstel. De foto houdt zijn naam.'
      : 'Er kwam geen nieuw voorstel. De foto\'s houden hun naam.';
    text += reason;
    kind = 'error';
  } else {
    const parts = [];
    if (changed) parts.push(got(changed));
    if (same) parts.push(alike(same));
    if (failed) parts.push(kept(failed));
    text = parts.length ? `${parts.join('; ')}.${reason}` : '';
    kind = failed ? 'warning' : changed ? 'success' : 'info';
  }
  if (stopped) {
    text = `${text ? `${text} ` : ''}Gestopt: ${photoCount(stopped)} niet opnieuw gevraagd.`;
    if (kind === 'success' || !changed) kind = 'info';
  }
  setMessage($('review-message'), text, kind);
}
