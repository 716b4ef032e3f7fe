  // This tab's own id, kept over a reload: each page gets its own events and its own start-up
  // state, and a reloaded page goes on from where it stood instead of starting over. Both bridge
  // scripts take this in where they say "page_id.js".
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
