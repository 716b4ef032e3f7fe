// Small DOM helpers. Text always goes in as text nodes: nothing here parses HTML.

const PROPERTIES = new Set(['checked', 'disabled', 'value', 'selected', 'hidden', 'indeterminate']);

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (PROPERTIES.has(key)) el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

export const $ = (id) => document.getElementById(id);

export function show(el, visible = true) {
  el.hidden = !visible;
}

export function setMessage(el, text, kind = 'info') {
  if (!text) {
    el.hidden = true;
    el.textContent = '';
    return;
  }
  el.textContent = text;
  el.className = `${el.className.split(' ').filter((c) => !c.startsWith('is-')).join(' ')} is-${kind}`;
  el.hidden = false;
}

// A long name cut in the middle rather than at its end, so the part that tells `…_3` from
// `…_4` (and the extension) stays readable; the whole name is the title and what is read out.
export function middleCut(text, className = '') {
  const value = String(text ?? '');
  const tail = Math.min(12, Math.floor(value.length / 2));
  return h('span', { class: `mid-cut ${className}`.trim(), title: value },
    h('span', { class: 'mid-start', text: value.slice(0, value.length - tail) }),
    h('span', { class: 'mid-end', text: value.slice(value.length - tail) }));
}
