// The local backend: one loopback server answering the Auth, PostgREST and Functions interfaces.
import { timingSafeEqual } from "node:crypto";
import { Buffer } from "node:buffer";
import { DEFAULT_PBKDF2_ITERATIONS } from "./crypto.ts";
import { ACCESS_TOKEN_SECONDS, type AuthContext, authError, handleAuth } from "./auth.ts";
import { corsPolicy } from "./cors.ts";
import { openDataFolder } from "./data_folder.ts";
import { type FunctionStats, functionsGateway, type Gateway } from "./gateway.ts";
import { handleRest, type RestContext } from "./rest.ts";
import { json } from "./http.ts";
import { sitePages } from "./site.ts";
import type { Store } from "./store.ts";
import { type BucketRule, DEFAULT_RESET_MAIL_LIMITS, DEFAULT_SIGN_IN_LIMITS, RateLimiter } from "./limits.ts";
import { createHandler } from "../supabase/functions/classify-photo/handler.ts";
import type { Provider } from "../supabase/functions/classify-photo/provider.ts";

export type { FunctionStats } from "./gateway.ts";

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

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function authContext(
  opts: LocalBackendOptions,
  store: Store,
  jwtSecret: string,
  baseUrl: () => string,
  now: () => number,
  log: (line: string) => void,
): AuthContext {
  const signIn = opts.signInLimits ?? DEFAULT_SIGN_IN_LIMITS;
  const resetMail = opts.resetMailLimits ?? DEFAULT_RESET_MAIL_LIMITS;
  return {
    store,
    jwtSecret,
    baseUrl,
    confirmSignups: opts.confirmSignups ?? false,
    accessTokenSeconds: opts.accessTokenSeconds ?? ACCESS_TOKEN_SECONDS,
    passwordIterations: opts.passwordIterations ?? DEFAULT_PBKDF2_ITERATIONS,
    outboxDir: `${opts.dataDir}/outbox`,
    redirectAllow: opts.redirectAllow ?? [],
    now,
    log,
    signInsPerClient: new RateLimiter(signIn.perClient, now),
    signInsPerAddress: new RateLimiter(signIn.perAddress, now),
    resetMailsPerClient: new RateLimiter(resetMail.perClient, now),
    resetMailsPerAddress: new RateLimiter(resetMail.perAddress, now),
  };
}

type Route = (req: Request, info: Deno.ServeHandlerInfo<Deno.NetAddr>) => Promise<Response>;

interface RouterParts {
  anonKey: string;
  authCtx: AuthContext;
  restCtx: RestContext;
  gateway: Gateway;
  page: (path: string) => Promise<Response | undefined>;
  preflight: (req: Request) => Response;
}

function router({ anonKey, authCtx, restCtx, gateway, page, preflight }: RouterParts): Route {
  return async (req, info) => {
    const url = new URL(req.url);
    const path = url.pathname;
    // Only loopback names: a web page that rebinds its own name to 127.0.0.1 must not reach in.
    const host = (req.headers.get("host") ?? "").replace(/:\d+$/, "").toLowerCase();
    if (!["127.0.0.1", "localhost", "[::1]"].includes(host)) {
      return json(421, { message: "This server answers only on the loopback address" });
    }
    // A browser's preflight carries no key; it is answered for allowed origins only.
    if (req.method === "OPTIONS") return preflight(req);
    if (req.method === "GET") {
      const found = await page(path === "/" ? "/bevestigd.html" : path);
      if (found) return found;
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

    if (testArea) return gateway.answerStats(req, path);
    const rest = area![2] ?? "/";
    if (area![1] === "auth") return handleAuth(req, authCtx, url, rest, info.remoteAddr.hostname);
    if (area![1] === "rest") return handleRest(req, restCtx, url, rest);
    return gateway.run(rest.replace(/^\//, "").split("/")[0], req);
  };
}

// The function asks Auth about its caller as on the hosted platform, but here Auth is this very
// server: the question goes straight to the router instead of out and back over a socket, which
// would take the one event loop's time from every other request.
function selfFetch(route: Route, baseUrl: string): typeof fetch {
  const self: Deno.ServeHandlerInfo<Deno.NetAddr> = {
    remoteAddr: { transport: "tcp", hostname: "127.0.0.1", port: 0 },
    completed: Promise.resolve(),
  };
  const own = new URL(baseUrl);
  return (input, init) => {
    const req = new Request(input, init);
    if (new URL(req.url).origin !== own.origin) return fetch(req);
    // What a socket would have carried.
    req.headers.set("host", own.host);
    return route(req, self);
  };
}

async function serve(route: Route, port: number, log: (line: string) => void): Promise<Deno.HttpServer<Deno.NetAddr>> {
  let server: Deno.HttpServer<Deno.NetAddr>;
  await new Promise<void>((resolve) => {
    server = Deno.serve({
      hostname: "127.0.0.1",
      port,
      onListen: () => resolve(),
      onError: (e) => {
        log(`unexpected failure: ${e instanceof Error ? e.message : String(e)}`);
        return authError(new Request("http://x"), 500, "unexpected_failure", "Unexpected failure");
      },
    }, route);
  });
  return server!;
}

export async function startLocalBackend(opts: LocalBackendOptions): Promise<LocalBackend> {
  const { jwtSecret, anonKey, store } = await openDataFolder(opts.dataDir);
  const now = opts.now ?? (() => Date.now());
  const log = opts.log ?? ((line: string) => console.error(`local-backend: ${line}`));
  let baseUrl = "";
  const ownUrl = () => baseUrl;

  const gateway = functionsGateway(store, jwtSecret, now);
  const cors = corsPolicy(ownUrl, opts.redirectAllow ?? []);
  const route = router({
    anonKey,
    authCtx: authContext(opts, store, jwtSecret, ownUrl, now, log),
    restCtx: { store, jwtSecret, anonKey, now },
    gateway,
    page: sitePages(ownUrl, anonKey),
    preflight: cors.preflight,
  });
  const server = await serve(async (req, info) => cors.withCors(req, await route(req, info)), opts.port ?? 0, log);
  const port = server.addr.port;
  baseUrl = `http://127.0.0.1:${port}`;

  gateway.functions["classify-photo"] = createHandler({
    supabaseUrl: baseUrl,
    anonKey,
    fetch: selfFetch(route, baseUrl),
    provider: opts.provider,
    env: (name) => Deno.env.get(name),
    log: (line) => log(`classify-photo: ${line}`),
  });

  return {
    url: baseUrl,
    anonKey,
    port,
    store,
    stats: gateway.stats,
    async close() {
      await server.shutdown();
      store.close();
    },
  };
}
