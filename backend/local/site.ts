// The pages that mail links lead to, served from backend/supabase/site with this server's address.
const SITE_DIR = new URL("../supabase/site/", import.meta.url);
const SITE_FILES: Record<string, string> = {
  "/reset-wachtwoord.html": "text/html; charset=utf-8",
  "/reset-wachtwoord.js": "text/javascript; charset=utf-8",
  "/bevestigd.html": "text/html; charset=utf-8",
  "/bevestigd.js": "text/javascript; charset=utf-8",
  "/site.css": "text/css; charset=utf-8",
};

const PAGE_HEADERS = {
  "content-security-policy":
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
  "referrer-policy": "no-referrer",
  "cache-control": "no-store",
  "x-content-type-options": "nosniff",
};

// Undefined for a path that is not one of the pages.
export function sitePages(baseUrl: () => string, anonKey: string): (path: string) => Promise<Response | undefined> {
  return async (path) => {
    if (path === "/favicon.ico") return new Response(null, { status: 204, headers: PAGE_HEADERS });
    if (path === "/mirelune-config.js") {
      const body = `window.MIRELUNE_CONFIG = ${JSON.stringify({ supabaseUrl: baseUrl(), anonKey })};\n`;
      return new Response(body, { headers: { "content-type": "text/javascript; charset=utf-8", ...PAGE_HEADERS } });
    }
    const type = SITE_FILES[path];
    if (!type) return undefined;
    const body = await Deno.readFile(new URL("." + path, SITE_DIR));
    return new Response(body, { headers: { "content-type": type, ...PAGE_HEADERS } });
  };
}
