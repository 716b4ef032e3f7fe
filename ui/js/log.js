// The activity log panel. Each message says itself what happened ("Verplaatst: …", "Fout bij …"),
// so nothing is added for screen readers that they would hear twice.
import { h, $ } from './dom.js';
import { formatIntNl } from './format.js';

const KINDS = new Set(['info', 'error', 'accent', 'success']);
// Lines the panel shows, the newest; a run of 20,000 photos would otherwise leave as many
// elements behind, and each new line would lay them all out again.
export const MAX_LOG_LINES = 5000;
let dropped = 0;

function droppedText(count) {
  return count === 1 ? '1 eerdere regel wordt niet meer getoond' : `${formatIntNl(count)} eerdere regels worden niet meer getoond`;
}

export function appendLog(message, kind = 'info') {
  const list = $('log-list');
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const safeKind = KINDS.has(kind) ? kind : 'info';
  list.append(h('li', { class: `log-entry is-${safeKind}` },
    h('span', { class: 'log-dot', 'aria-hidden': 'true' }),
    h('span', { class: 'log-text', text: String(message ?? '') })));
  let counter = list.firstElementChild?.classList.contains('log-dropped') ? list.firstElementChild : null;
  if (list.childElementCount - (counter ? 1 : 0) > MAX_LOG_LINES) {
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
  $('log-empty').hidden = true;
  if (nearBottom) list.scrollTop = list.scrollHeight;
}
