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
  // This load's own id, for its own cursor on the event queue.
  const page = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
    b.toString(16).padStart(2, '0')).join('');
  Object.defineProperty(window, 'mirelune', { value: Object.freeze({ call, page }) });
})();
