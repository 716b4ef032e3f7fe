// Short notices in the corner; errors stay until closed.
import { h, $ } from './dom.js';

export function toast(text, kind = 'info') {
  const box = $('toasts');
  const close = () => item.remove();
  const item = h('div', { class: `toast is-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'toast-text', text }),
    h('button', { type: 'button', class: 'toast-close', 'aria-label': 'Sluiten', onclick: close }, '×'));
  box.append(item);
  if (kind !== 'error') setTimeout(close, 5000);
  while (box.children.length > 4) box.firstElementChild.remove();
  return item;
}
