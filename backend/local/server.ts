// The local backend: one loopback server answering the Auth, PostgREST and Functions interfaces.
import { timingSafeEqual } from "node:crypto";
import { Buffer } from "node:buffer";
import { DEFAULT_PBKDF2_ITERATIONS, newPublishableKey, randomToken, verifyJwt } from "./crypto.ts";
import { ACCESS_TOKEN_SECONDS, authError, handleAuth } from "./auth.ts";
import { handleRest } from "./rest.ts";
import { json } from "./http.ts";
import { Store } from "./store.ts";
import { type BucketRule, DEFAULT_RESET_MAIL_LIMITS, DEFAULT_SIGN_IN_LIMITS, RateLimiter } from "./limits.ts";
import { createHandler, type Provider } from "../supabase/functions/classify-photo/handler.ts";

export interface LocalBackendOptions {
  dataDir: string;
  port?: number;
  confirmSignups?: boolean;
  // Lifetime of an access token in seconds (the hosted default when absent); expired tokens are
  // refused by every interface, as on the platform.
  accessTokenSeconds?: number;
  // Password hashing cost; tests lower it, the default is the production figure.
  passwordIterations?: number;
  // Model access for classify-photo; built from the environment when absent.
  provider?: Provider;
  // Extra address prefixes that mail links may lead to, besides this server itself.
  redirectAllow?: string[];
  // Sign-in attempts per client and per account address; the hosted service's figures by default.
  signInLimits?: { perClient: BucketRule; perAddress: BucketRule };
  // Password-reset mails per client and per account address.
  resetMailLimits?: { perClient: BucketRule; perAddress: BucketRule };
  now?: () => number;
  log?: (line: string) => void;
}

export interface LocalBackend {
  url: string;
  anonKey: string;
  port: number;
  store: Store;
  stats: FunctionStats;
  close(): Promise<void>;
}

export interface FunctionStats {
  in_flight: number;
  max_in_flight: number;
  total: number;
  // Summed time from a call's arrival to its answer, gateway included: a benchmark divides it by
  // total for the latency the function really had.
  time_ms: number;
}

const SITE_DIR = new URL("../supabase/site/", import.meta.url);
const SITE_FILES: Record<string, string> = {
  "/reset-wachtwoord.html": "text/html; charset=utf-8",
  "/reset-wachtwoord.js": "text/javascript; charset=utf-8",
  "/bevestigd.html": "text/html; charset=utf-8",
  "/bevestigd.js": "text/javascript; charset=utf-8",
  "/site.css": "text/css; charset=utf-8",
};
// What a page on an allowed origin may send and read, as the official client needs it.
const CORS_ALLOW_HEADERS =
  "authorization, apikey, content-type, accept, accept-profile, content-profile, prefer, range, x-client-info, x-supabase-api-version";
const CORS_EXPOSE_HEADERS = "content-range, content-location, x-supabase-api-version, x-sb-error-code";

const PAGE_HEADERS = {
  "content-security-policy":
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
  "referrer-policy": "no-referrer",
  "cache-control": "no-store",
  "x-content-type-options": "nosniff",
};

// Secret files are created once per data folder, readable by the owner only.
async function ownFile(path: string, make: () => string): Promise<string> {
  try {
    const text = (await Deno.readTextFile(path)).trim();
    if (text !== "") {
      await Deno.chmod(path, 0o600);
      return text;
    }
  } catch (e) {
    if (!(e instanceof Deno.errors.NotFound)) throw e;
  }
  const value = make();
  const tmp = `${path}.${randomToken(6)}.tmp`;
  await Deno.writeTextFile(tmp, value + "\n", { mode: 0o600, createNew: true });
  await Deno.rename(tmp, path);
  return value;
}

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export async function startLocalBackend(opts: LocalBackendOptions): Promise<LocalBackend> {
  await Deno.mkdir(opts.dataDir, { recursive: true, mode: 0o700 });
  const jwtSecret = await ownFile(`${opts.dataDir}/jwt-secret`, () => randomToken(32));
  const anonKey = await ownFile(`${opts.dataDir}/publishable-key`, newPublishableKey);
  const store = new Store(`${opts.dataDir}/auth.sqlite`);
  // Password hashes and sessions: the owner's only.
  await Deno.chmod(`${opts.dataDir}/auth.sqlite`, 0o600);
  const now = opts.now ?? (() => Date.now());
  const log = opts.log ?? ((line: string) => console.error(`local-backend: ${line}`));
  const stats: FunctionStats = { in_flight: 0, max_in_flight: 0, total: 0, time_ms: 0 };
  let baseUrl = "";

  const authCtx = {
    store,
    jwtSecret,
    baseUrl: () => baseUrl,
    confirmSignups: opts.confirmSignups ?? false,
    accessTokenSeconds: opts.accessTokenSeconds ?? ACCESS_TOKEN_SECONDS,
    passwordIterations: opts.passwordIterations ?? DEFAULT_PBKDF2_ITERATIONS,
    outboxDir: `${opts.dataDir}/outbox`,
    redirectAllow: opts.redirectAllow ?? [],
    now,
    log,
    signInsPerClient: new RateLimiter((opts.signInLimits ?? DEFAULT_SIGN_IN_LIMITS).perClient, now),
    signInsPerAddress: new RateLimiter((opts.signInLimits ?? DEFAULT_SIGN_IN_LIMITS).perAddress, now),
    resetMailsPerClient: new RateLimiter((opts.resetMailLimits ?? DEFAULT_RESET_MAIL_LIMITS).perClient, now),
    resetMailsPerAddress: new RateLimiter((opts.resetMailLimits ?? DEFAULT_RESET_MAIL_LIMITS).perAddress, now),
  };
  const restCtx = { store, jwtSecret, anonKey, now };
  let functions: Record<string, (req: Request) => Promise<Response>> = {};

  function gatewayRefusal(req: Request): Response | undefined {
    const header = req.headers.get("authorization");
    if (header === null) return json(401, { code: 401, message: "Missing authorization header" });
    const m = /^Bearer\s+(\S+)\s*$/i.exec(header);
    const r = m ? verifyJwt(m[1], jwtSecret, Math.floor(now() / 1000)) : undefined;
    if (!r?.ok) return json(401, { code: 401, message: "Invalid JWT" });
    // A user token of an ended session is dead here too; the anon key (no session) passes.
    const sid = r.claims.session_id;
    if (r.claims.role === "authenticated" && (typeof sid !== "string" || !store.sessionExists(sid))) {
      return json(401, { code: 401, message: "Invalid JWT" });
    }
    return undefined;
  }

  async function runFunction(name: string, req: Request): Promise<Response> {
    const fn = functions[name];
    if (!fn) return json(404, { code: "NOT_FOUND", message: "Requested function was not found" });
    const arrived = performance.now();
    const refusal = gatewayRefusal(req);
    if (refusal) return refusal;
    stats.in_flight++;
    stats.total++;
    stats.max_in_flight = Math.max(stats.max_in_flight, stats.in_flight);
    try {
      return await fn(req);
    } finally {
      stats.in_flight--;
      stats.time_ms += performance.now() - arrived;
    }
  }

  async function serveSite(path: string): Promise<Response | undefined> {
    if (path === "/favicon.ico") return new Response(null, { status: 204, headers: PAGE_HEADERS });
    if (path === "/mirelune-config.js") {
      const body = `window.MIRELUNE_CONFIG = ${JSON.stringify({ supabaseUrl: baseUrl, anonKey })};\n`;
      return new Response(body, { headers: { "content-type": "text/javascript; charset=utf-8", ...PAGE_HEADERS } });
    }
    const type = SITE_FILES[path];
    if (!type) return undefined;
    const body = await Deno.readFile(new URL("." + path, SITE_DIR));
    return new Response(body, { headers: { "content-type": type, ...PAGE_HEADERS } });
  }

  // Pages that may call the interfaces from a browser: this server's own, and the sites that
  // mail links may lead to (a reset page on your own site).
  function allowedOrigin(origin: string | null): boolean {
    if (origin === null) return false;
    if (origin === new URL(baseUrl).origin) return true;
    return (opts.redirectAllow ?? []).some((prefix) => {
      try {
        return new URL(prefix).origin === origin;
      } catch {
        return false;
      }
    });
  }

  function withCors(req: Request, res: Response): Response {
    const origin = req.headers.get("origin");
    if (!allowedOrigin(origin)) return res;
    const headers = new Headers(res.headers);
    headers.set("access-control-allow-origin", origin!);
    headers.set("access-control-expose-headers", CORS_EXPOSE_HEADERS);
    headers.append("vary", "Origin");
    return new Response(res.body, { status: res.status, statusText: res.statusText, headers });
  }

  async function route(req: Request, info: Deno.ServeHandlerInfo<Deno.NetAddr>): Promise<Response> {
    const url = new URL(req.url);
    const path = url.pathname;
    // Only loopback names: a web page that rebinds its own name to 127.0.0.1 must not reach in.
    const host = (req.headers.get("host") ?? "").replace(/:\d+$/, "").toLowerCase();
    if (!["127.0.0.1", "localhost", "[::1]"].includes(host)) {
      return json(421, { message: "This server answers only on the loopback address" });
    }
    // A browser's preflight carries no key; it is answered for allowed origins only.
    if (req.method === "OPTIONS") {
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
    }
    if (req.method === "GET") {
      const page = await serveSite(path === "/" ? "/bevestigd.html" : path);
      if (page) return page;
      // Mail links are opened by a browser that holds no key, as on the hosted service.
      if (path === "/auth/v1/verify") return handleAuth(req, authCtx, url, "/verify");
    }
    const area = /^\/(auth|rest|functions)\/v1(\/.*)?$/.exec(path);
    const testArea = path === "/__test/stats" || path === "/__test/stats/reset";
    if (!area && !testArea) return json(404, { message: "no Route matched with those values" });

    const key = req.headers.get("apikey") ?? url.searchParams.get("apikey");
    if (key === null || key === "") {
      return json(401, { message: "No API key found in request", hint: "No `apikey` request header or url param was found." });
    }
    if (!sameText(key, anonKey)) {
      return json(401, { message: "Invalid API key", hint: "Double check your Supabase `anon` or `service_role` API key." });
    }

    if (testArea) {
      if (path === "/__test/stats/reset" && req.method === "POST") {
        stats.max_in_flight = stats.in_flight;
        stats.total = 0;
        stats.time_ms = 0;
      }
      return json(200, { ...stats });
    }
    const rest = area![2] ?? "/";
    if (area![1] === "auth") return handleAuth(req, authCtx, url, rest, info.remoteAddr.hostname);
    if (area![1] === "rest") return handleRest(req, restCtx, url, rest);
    return runFunction(rest.replace(/^\//, "").split("/")[0], req);
  }

  let server: Deno.HttpServer<Deno.NetAddr>;
  const listening = new Promise<void>((resolve) => {
    server = Deno.serve({
      hostname: "127.0.0.1",
      port: opts.port ?? 0,
      onListen: () => resolve(),
      onError: (e) => {
        log(`unexpected failure: ${e instanceof Error ? e.message : String(e)}`);
        return authError(new Request("http://x"), 500, "unexpected_failure", "Unexpected failure");
      },
    }, async (req, info) => withCors(req, await route(req, info)));
  });
  await listening;
  const port = server!.addr.port;
  baseUrl = `http://127.0.0.1:${port}`;

  // The function asks Auth about its caller as on the hosted platform, but here Auth is this very
  // server: the question goes straight to the router instead of out and back over a socket, which
  // would take the one event loop's time from every other request.
  const self: Deno.ServeHandlerInfo<Deno.NetAddr> = {
    remoteAddr: { transport: "tcp", hostname: "127.0.0.1", port: 0 },
    completed: Promise.resolve(),
  };
  const own = new URL(baseUrl);
  const ownFetch: typeof fetch = (input, init) => {
    const req = new Request(input, init);
    if (new URL(req.url).origin !== own.origin) return fetch(req);
    // What a socket would have carried.
    req.headers.set("host", own.host);
    return route(req, self);
  };
  functions = {
    "classify-photo": createHandler({
      supabaseUrl: baseUrl,
      anonKey,
      fetch: ownFetch,
      provider: opts.provider,
      env: (name) => Deno.env.get(name),
      log: (line) => log(`classify-photo: ${line}`),
    }),
  };

  return {
    url: baseUrl,
    anonKey,
    port,
    store,
    stats,
    async close() {
      await server.shutdown();
      store.close();
    },
  };
}
