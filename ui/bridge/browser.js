// Browser mode: the bridge over HTTP, with the run's token from the page address.
(() => {
  'use strict';
  if (window.mirelune) return;
  const match = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  const token = match ? match[1] : '';
  /* page_id.js */
  const post = (path, body) =>
    fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': token },
      body: JSON.stringify(body),
    });
  const call = async (method, ...args) => {
    let response;
    try {
      response = await post('/api/call', { method, args });
    } catch (e) {
      throw new Error('Geen verbinding met Mirelune');
    }
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (answer && answer.ok === true) return answer.result;
    if (answer && typeof answer.error === 'string') throw new Error(answer.error);
    throw new Error(`Onverwacht antwoord van Mirelune (${response.status})`);
  };
  Object.defineProperty(window, 'mirelune', { value: Object.freeze({ call, page }) });
  const loaded = () => post('/api/loaded', { page }).catch(() => {});
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
})();
