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
  /* page_id.js */
  Object.defineProperty(window, 'mirelune', { value: Object.freeze({ call, page }) });
})();
