// Why photos of the analysis could not be analysed, as the program counted the causes: one or
// two lines under the summary (which gives their number), the most common cause first.
import { h, $ } from './dom.js';
import { photoCount } from './format.js';

export function causeLines(causes) {
  const list = (Array.isArray(causes) ? causes : [])
    .filter((c) => c && Number(c.count) > 0 && typeof c.text === 'string' && c.text !== '');
  if (list.length === 0) return [];
  if (list.length === 1) return [`Reden: ${list[0].text}`];
  const line = (count, text) => `${photoCount(count)}: ${text}`;
  const lines = [line(Number(list[0].count), list[0].text)];
  if (list.length === 2) {
    lines.push(line(Number(list[1].count), list[1].text));
  } else if (list.length > 2) {
    const rest = list.slice(1).reduce((sum, c) => sum + Number(c.count), 0);
    lines.push(line(rest, `${list.length - 1} andere redenen, vooral: ${list[1].text}`));
  }
  return lines;
}

export function renderCauses(causes) {
  const box = $('review-causes');
  const lines = causeLines(causes);
  box.replaceChildren(...lines.map((text) => h('span', { class: 'review-cause', text })));
  box.hidden = lines.length === 0;
}
