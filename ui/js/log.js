// The activity log panel.
import { h, $ } from './dom.js';

const KIND_LABELS = { info: 'Info', error: 'Fout', accent: 'Verplaatst', success: 'Klaar' };

export function appendLog(message, kind = 'info') {
  const list = $('log-list');
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const safeKind = Object.hasOwn(KIND_LABELS, kind) ? kind : 'info';
  list.append(h('li', { class: `log-entry is-${safeKind}` },
    h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
    h('span', { class: 'visually-hidden', text: `${KIND_LABELS[safeKind]}: ` }),
    h('span', { class: 'log-text', text: String(message ?? '') })));
  $('log-empty').hidden = true;
  if (nearBottom) list.scrollTop = list.scrollHeight;
}
