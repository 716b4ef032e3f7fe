// The window's bridge: window.mirelune.call(method, ...args) → Promise over WebKit's script
// messages; answers arrive as JSON text. Injected into the top frame by the window.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.mirelune;
  if (!channel || window.mirelune) return;
  const call = (method, ...args) =>
    channel.postMessage(JSON.stringify({ method, args })).then(
      (text) => JSON.parse(text),
      (error) => {
        throw error instanceof Error ? error : new Error(String(error));
      });
  // This tab's own id, kept over a reload: each page gets its own events and its own start-up
  // state, and a reloaded page goes on from where it stood instead of starting over.
  const page = (() => {
    const fresh = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
      b.toString(16).padStart(2, '0')).join('');
    try {
      const kept = sessionStorage.getItem('mirelune-page');
      if (/^[0-9a-f]{32}$/.test(kept || '')) return kept;
      const id = fresh();
      sessionStorage.setItem('mirelune-page', id);
      return id;
    } catch {
      return fresh();
    }
  })();
  Object.defineProperty(window, 'mirelune', { value: Object.freeze({ call, page }) });
})();
