// Which browser pages may call the interfaces: this server's own, and the sites that mail links
// may lead to (a reset page on your own site).
import { json } from "./http.ts";

// What a page on an allowed origin may send and read, as the official client needs it.
const CORS_ALLOW_HEADERS =
  "authorization, apikey, content-type, accept, accept-profile, content-profile, prefer, range, x-client-info, x-supabase-api-version";
const CORS_EXPOSE_HEADERS = "content-range, content-location, x-supabase-api-version, x-sb-error-code";

export interface Cors {
  // The answer to a browser's preflight, which carries no key.
  preflight(req: Request): Response;
  withCors(req: Request, res: Response): Response;
}

export function corsPolicy(baseUrl: () => string, redirectAllow: string[]): Cors {
  function allowedOrigin(origin: string | null): boolean {
    if (origin === null) return false;
    if (origin === new URL(baseUrl()).origin) return true;
    return redirectAllow.some((prefix) => {
      try {
        return new URL(prefix).origin === origin;
      } catch {
        return false;
      }
    });
  }

  return {
    preflight(req) {
      if (!allowedOrigin(req.headers.get("origin"))) {
        return json(403, { message: "This origin may not call the local backend" });
      }
      return new Response(null, {
        status: 204,
        headers: {
          "access-control-allow-methods": "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS",
          "access-control-allow-headers": CORS_ALLOW_HEADERS,
          "access-control-max-age": "600",
        },
      });
    },
    withCors(req, res) {
      const origin = req.headers.get("origin");
      if (!allowedOrigin(origin)) return res;
      const headers = new Headers(res.headers);
      headers.set("access-control-allow-origin", origin!);
      headers.set("access-control-expose-headers", CORS_EXPOSE_HEADERS);
      headers.append("vary", "Origin");
      return new Response(res.body, { status: res.status, statusText: res.statusText, headers });
    },
  };
}
