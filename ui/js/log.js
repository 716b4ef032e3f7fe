// The activity log panel. Each message says itself what happened ("Verplaatst: …", "Fout bij …"),
// so nothing is added for screen readers that they would hear twice.
//
// A run of lines that say the same is folded into its first line with a count: identical lines,
// or lines the program gave one group (the same failure for different photos). The others of a
// group can be unfolded to see which photos they name.
import { h, $ } from './dom.js';

const KINDS = new Set(['info', 'error', 'accent', 'success']);

let last = null; // the entry the next line may fold into: { li, key, grouped, messages, more }

export function appendLog(message, kind = 'info', group = '') {
  const list = $('log-list');
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const safeKind = KINDS.has(kind) ? kind : 'info';
  const text = String(message ?? '');
  const key = `${safeKind}\u0000${group ? `g\u0000${group}` : `m\u0000${text}`}`;
  if (last && last.key === key && last.li.parentNode === list) {
    fold(last, text);
  } else {
    const li = h('li', { class: `log-entry is-${safeKind}` },
      h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
      h('span', { class: 'log-text', text }));
    list.append(li);
    last = { li, key, grouped: Boolean(group), messages: [text], more: null };
  }
  $('log-empty').hidden = true;
  if (nearBottom) list.scrollTop = list.scrollHeight;
}

function fold(entry, text) {
  entry.messages.push(text);
  let control = entry.li.querySelector('.log-count');
  if (!control) {
    control = entry.grouped
      ? h('button', { type: 'button', class: 'log-count log-unfold', 'aria-expanded': 'false', onclick: () => toggle(entry, control) })
      : h('span', { class: 'log-count' });
    entry.li.append(control);
  }
  control.textContent = `× ${entry.messages.length}`;
  if (entry.grouped) label(entry, control);
  if (entry.more) entry.more.append(line(text));
}

function label(entry, control) {
  const open = control.getAttribute('aria-expanded') === 'true';
  control.setAttribute('aria-label', `× ${entry.messages.length}: de andere ${entry.messages.length - 1} ${open ? 'verbergen' : 'tonen'}`);
}

const line = (text) => h('li', { class: 'log-folded', text });

function toggle(entry, control) {
  const open = control.getAttribute('aria-expanded') !== 'true';
  if (open && !entry.more) {
    entry.more = h('ol', { class: 'log-group' }, entry.messages.slice(1).map(line));
    entry.li.append(entry.more);
  }
  entry.more.hidden = !open;
  control.setAttribute('aria-expanded', String(open));
  label(entry, control);
}
