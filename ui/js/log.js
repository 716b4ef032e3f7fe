// The activity log panel. Each message says itself what happened ("Verplaatst: …", "Fout bij …"),
// so nothing is added for screen readers that they would hear twice.
//
// A run of lines that say the same is folded into its first line with a count: identical lines,
// or lines the program gave one group (the same failure for different photos). The others of a
// group can be unfolded to see which photos they name.
import { h, $ } from './dom.js';
import { counted } from './format.js';

const KINDS = new Set(['info', 'error', 'accent', 'success']);
// Lines the panel shows, the newest; a run of 20,000 photos would otherwise leave as many
// elements behind, and each new line would lay them all out again.
export const MAX_LOG_LINES = 5000;
let dropped = 0;

function droppedText(count) {
  return `${counted(count, 'eerdere regel wordt', 'eerdere regels worden')} niet meer getoond`;
}

// Keeps the panel at MAX_LOG_LINES entries, with one line in front that counts the others.
function dropOldest(list) {
  let counter = list.firstElementChild?.classList.contains('log-dropped') ? list.firstElementChild : null;
  if (list.childElementCount - (counter ? 1 : 0) <= MAX_LOG_LINES) return;
  if (!counter) {
    counter = h('li', { class: 'log-entry log-dropped is-info' },
      h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
      h('span', { class: 'log-text' }));
    list.prepend(counter);
  }
  counter.nextElementSibling.remove();
  dropped += 1;
  counter.querySelector('.log-text').textContent = droppedText(dropped);
}

let last = null; // the entry the next line may fold into: { li, key, messages (a count), more }

export function appendLog(message, kind = 'info', group = '') {
  const list = $('log-list');
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const safeKind = KINDS.has(kind) ? kind : 'info';
  const text = String(message ?? '');
  const key = `${safeKind}\u0000${group ? `g\u0000${group}` : `m\u0000${text}`}`;
  if (last && last.key === key && last.li.parentNode === list) {
    fold(last, text);
  } else {
    // The other lines of a group wait, folded, under their first.
    const more = group ? h('ol', { class: 'log-group', hidden: true }) : null;
    const li = h('li', { class: `log-entry is-${safeKind}` },
      h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
      h('span', { class: 'log-text', text }),
      more);
    list.append(li);
    last = { li, key, messages: 1, more };
    dropOldest(list);
  }
  $('log-empty').hidden = true;
  if (nearBottom) list.scrollTop = list.scrollHeight;
}

function fold(entry, text) {
  entry.messages += 1;
  let control = entry.li.querySelector('.log-count');
  if (!control) {
    control = entry.more
      ? h('button', { type: 'button', class: 'log-count', 'aria-expanded': 'false', onclick: () => toggle(entry, control) })
      : h('span', { class: 'log-count' });
    entry.li.insertBefore(control, entry.more);
  }
  control.textContent = `× ${entry.messages}`;
  if (entry.more) {
    entry.more.append(h('li', { class: 'log-folded', text }));
    label(entry, control);
  }
}

function label(entry, control) {
  const open = control.getAttribute('aria-expanded') === 'true';
  control.setAttribute('aria-label', `× ${entry.messages}: de andere ${entry.messages - 1} ${open ? 'verbergen' : 'tonen'}`);
}

function toggle(entry, control) {
  const open = control.getAttribute('aria-expanded') !== 'true';
  entry.more.hidden = !open;
  control.setAttribute('aria-expanded', String(open));
  label(entry, control);
}
