// The activity log panel. Each message says itself what happened ("Verplaatst: …", "Fout bij …"),
// so nothing is added for screen readers that they would hear twice.
import { h, $ } from './dom.js';

const KINDS = new Set(['info', 'error', 'accent', 'success']);

export function appendLog(message, kind = 'info') {
  const list = $('log-list');
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const safeKind = KINDS.has(kind) ? kind : 'info';
  list.append(h('li', { class: `log-entry is-${safeKind}` },
    h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
    h('span', { class: 'log-text', text: String(message ?? '') })));
  $('log-empty').hidden = true;
  if (nearBottom) list.scrollTop = list.scrollHeight;
}
