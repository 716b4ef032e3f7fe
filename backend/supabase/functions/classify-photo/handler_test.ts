// classify-photo against a fake Auth service and a fake OpenAI-compatible model on loopback.
import { Buffer } from "node:buffer";
import { deepStrictEqual as eq, ok } from "node:assert/strict";
import { createHandler, MAX_IMAGE_BYTES, providerFromEnv } from "./handler.ts";
import { offlineProvider } from "./offline.ts";
import { visionProvider, type VisionOptions } from "./vision.ts";
// @ts-types="./jpeg-js.d.ts"
import jpeg from "npm:jpeg-js@^0.4.4";

const KEY = "sk-test-0123456789abcdefSECRET";
const PROMPT = "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].\nNog een regel";
const IMAGE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 250, 251, 252]);

type Reply = { status?: number; body?: unknown; raw?: string; headers?: Record<string, string>; delayMs?: number };

interface Fake {
  url: string;
  requests: { path: string; headers: Headers; body: any }[];
  authCalls: string[];
  close(): Promise<void>;
}

// One server plays both parts: /auth/v1/user and /v1/chat/completions.
function fakeServices(replies: Reply[] | ((n: number) => Reply), projectKeys = ["anon"]): Promise<Fake> {
  const requests: Fake["requests"] = [];
  const authCalls: string[] = [];
  {
    const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: () => {} }, async (req) => {
      const path = new URL(req.url).pathname;
      if (path === "/auth/v1/user") {
        authCalls.push(req.headers.get("authorization") ?? "");
        // As the hosted gateway: a key the project does not know is refused before Auth looks.
        if (!projectKeys.includes(req.headers.get("apikey") ?? "")) {
          return new Response('{"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."}', { status: 401 });
        }
        const good = req.headers.get("authorization") === "Bearer goed-token";
        return new Response(good ? '{"id":"u1"}' : '{"code":"bad_jwt","message":"invalid JWT"}', { status: good ? 200 : 403 });
      }
      const text = await req.text();
      requests.push({ path, headers: req.headers, body: JSON.parse(text) });
      const n = requests.length;
      const r = typeof replies === "function" ? replies(n) : replies[Math.min(n, replies.length) - 1];
      if (r.delayMs) await new Promise((res) => setTimeout(res, r.delayMs));
      return new Response(r.raw ?? JSON.stringify(r.body), { status: r.status ?? 200, headers: r.headers });
    });
    const fake: Fake = {
      get url() {
        return `http://127.0.0.1:${server.addr.port}`;
      },
      requests,
      authCalls,
      close: () => server.shutdown(),
    };
    return Promise.resolve(fake);
  }
}

const success = (content: unknown, usage: unknown = { prompt_tokens: 90, completion_tokens: 12, total_tokens: 102 }) => ({
  body: { id: "x", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }], usage },
});

function setup(fake: Fake, extra: Partial<VisionOptions> = {}) {
  const sleeps: number[] = [];
  const logs: string[] = [];
  const provider = visionProvider({
    url: `${fake.url}/v1`,
    apiKey: KEY,
    model: "test-vision",
    sleep: (ms) => {
      sleeps.push(ms);
      return Promise.resolve();
    },
    random: () => 1,
    log: (l) => logs.push(l),
    ...extra,
  });
  const handler = createHandler({ supabaseUrl: fake.url, anonKey: "anon", provider, log: (l) => logs.push(l) });
  const call = async (body: unknown, token: string | null = "goed-token", method = "POST") => {
    const headers: Record<string, string> = { "content-type": "application/json" };
    if (token !== null) headers.authorization = `Bearer ${token}`;
    const res = await handler(
      new Request("http://fn/classify-photo", {
        method,
        headers,
        body: method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
      }),
    );
    const text = await res.text();
    ok(!text.includes(KEY), `key in answer: ${text}`);
    return { status: res.status, body: JSON.parse(text) };
  };
  return { call, sleeps, logs };
}

const good = (overrides: Record<string, unknown> = {}) => ({
  image_base64: Buffer.from(IMAGE).toString("base64"),
  media_type: "image/png",
  prompt_text: PROMPT,
  ...overrides,
});

Deno.test("the model gets the prompt and the image as a data URL; the answer comes back", async () => {
  const fake = await fakeServices([success("Categorie: Natuur | Naam: bos_in_de_herfst")]);
  try {
    const { call } = setup(fake);
    const r = await call(good());
    eq(r, { status: 200, body: { ok: true, output: "Categorie: Natuur | Naam: bos_in_de_herfst", tokens_used: 102 } });
    eq(fake.authCalls, ["Bearer goed-token"]);
    eq(fake.requests.length, 1);
    const { path, headers, body } = fake.requests[0];
    eq(path, "/v1/chat/completions");
    eq(headers.get("authorization"), `Bearer ${KEY}`);
    eq(body.model, "test-vision");
    eq(body.messages.length, 1);
    eq(body.messages[0].role, "user");
    eq(body.messages[0].content, [
      { type: "text", text: PROMPT },
      { type: "image_url", image_url: { url: `data:image/png;base64,${Buffer.from(IMAGE).toString("base64")}` } },
    ]);
  } finally {
    await fake.close();
  }
});

Deno.test("the caller's token is checked with Auth before anything else", async () => {
  const fake = await fakeServices([success("Categorie: Natuur | Naam: x")]);
  try {
    const { call } = setup(fake);
    for (const token of [null, "", "fout-token"]) {
      const r = await call(good(), token);
      eq([r.status, r.body.ok, r.body.reason], [401, false, "unauthorized"], String(token));
      ok(typeof r.body.error === "string" && r.body.error !== "");
    }
    eq(fake.authCalls, ["Bearer fout-token"], "no Auth call without a token");
    eq(fake.requests.length, 0);
    // Auth unreachable: not the caller's fault, and no model call either.
    const handler = createHandler({
      supabaseUrl: "http://127.0.0.1:9",
      anonKey: "anon",
      provider: () => Promise.reject(),
      log: () => {},
    });
    const res = await handler(new Request("http://fn", { method: "POST", headers: { authorization: "Bearer t" }, body: "{}" }));
    eq([res.status, (await res.json()).reason], [502, "auth_unavailable"]);
  } finally {
    await fake.close();
  }
});

Deno.test("the token is checked with the platform's key of today, the legacy key, or the caller's own", async () => {
  const fake = await fakeServices(() => success("Categorie: Natuur | Naam: x"), ["sb_publishable_nieuw", "eyJ-oud"]);
  try {
    const provider = visionProvider({ url: `${fake.url}/v1`, model: "m", sleep: () => Promise.resolve() });
    // [case, environment, caller's apikey, token, status, reason, log line expected]
    const cases: [string, Record<string, string>, string | null, string, number, string | null, RegExp | null][] = [
      ["publishable keys", { SUPABASE_PUBLISHABLE_KEYS: '{"default":"sb_publishable_nieuw"}', SUPABASE_ANON_KEY: "weg" }, null, "goed-token", 200, null, null],
      ["named, no default", { SUPABASE_PUBLISHABLE_KEYS: '{"web":"sb_publishable_nieuw"}' }, null, "goed-token", 200, null, null],
      ["legacy key", { SUPABASE_ANON_KEY: "eyJ-oud" }, null, "goed-token", 200, null, null],
      ["caller's key only", {}, "sb_publishable_nieuw", "goed-token", 200, null, null],
      ["server key refused, caller's accepted", { SUPABASE_ANON_KEY: "ingetrokken" }, "eyJ-oud", "goed-token", 200, null, /refused the function's key/],
      ["bad token", { SUPABASE_ANON_KEY: "eyJ-oud" }, null, "fout-token", 401, "unauthorized", null],
      ["key refused", { SUPABASE_ANON_KEY: "ingetrokken" }, null, "goed-token", 502, "auth_unavailable", /Auth refused the function's key \(HTTP 401: .*Invalid API key/],
      ["both keys refused", { SUPABASE_ANON_KEY: "ingetrokken" }, "ook-fout", "goed-token", 502, "auth_unavailable", /refused the caller's apikey/],
      ["no key at all", {}, null, "goed-token", 502, "auth_unavailable", /no SUPABASE_PUBLISHABLE_KEYS/],
    ];
    for (const [name, vars, apikey, token, status, reason, logLine] of cases) {
      const logs: string[] = [];
      const env = new Map(Object.entries({ SUPABASE_URL: fake.url, ...vars }));
      const handler = createHandler({ env: (n) => env.get(n), provider, log: (l) => logs.push(l) });
      const headers: Record<string, string> = { authorization: `Bearer ${token}` };
      if (apikey !== null) headers.apikey = apikey;
      const res = await handler(new Request("http://fn", { method: "POST", headers, body: JSON.stringify(good()) }));
      const body = await res.json();
      eq([res.status, body.reason ?? null], [status, reason], name);
      if (status !== 200) ok(!/log opnieuw in/.test(body.error) || reason === "unauthorized", `${name}: ${body.error}`);
      if (logLine) ok(logs.some((l) => logLine.test(l)), `${name}: ${logs.join(" / ")}`);
    }
  } finally {
    await fake.close();
  }
});

Deno.test("bad requests answer 400 bad_request and never reach the model", async () => {
  const fake = await fakeServices([success("Categorie: Natuur | Naam: x")]);
  try {
    const { call } = setup(fake);
    const tooBig = "A".repeat((Math.floor(MAX_IMAGE_BYTES / 3) + 1) * 4);
    const cases: [string, unknown][] = [
      ["not JSON", "{"],
      ["array", "[1]"],
      ["missing image", { media_type: "image/png", prompt_text: PROMPT }],
      ["missing media type", { image_base64: "AAAA", prompt_text: PROMPT }],
      ["missing prompt", { image_base64: "AAAA", media_type: "image/png" }],
      ["null image", good({ image_base64: null })],
      ["number image", good({ image_base64: 5 })],
      ["object prompt", good({ prompt_text: { a: 1 } })],
      ["gif", good({ media_type: "image/gif" })],
      ["upper-case type", good({ media_type: "IMAGE/PNG" })],
      ["empty image", good({ image_base64: "" })],
      ["bad base64 length", good({ image_base64: "abc" })],
      ["bad base64 letters", good({ image_base64: "ab!=" })],
      ["image over 10 MB", good({ image_base64: tooBig })],
      ["empty prompt", good({ prompt_text: " \n " })],
      ["prompt over 4000 characters", good({ prompt_text: "😀".repeat(4001) })],
      ["body over the limit", good({ image_base64: tooBig + "A".repeat(1_000_000) })],
    ];
    for (const [name, body] of cases) {
      const r = await call(body);
      eq([r.status, r.body.ok, r.body.reason], [400, false, "bad_request"], name);
      ok(typeof r.body.error === "string" && r.body.error.length > 0, name);
    }
    eq(fake.requests.length, 0);
    // The limits themselves pass: 4000 characters (8000 UTF-16 units) and exactly 10 MB.
    const exact = Buffer.alloc(MAX_IMAGE_BYTES, 7).toString("base64");
    eq((await call(good({ prompt_text: "😀".repeat(4000), image_base64: exact, media_type: "image/bmp" }))).status, 200);
    for (const media_type of ["image/jpeg", "image/webp"]) eq((await call(good({ media_type }))).body.ok, true);
    eq((await call(good(), "goed-token", "GET")).status, 405);
  } finally {
    await fake.close();
  }
});

Deno.test("429 and 5xx are retried with back-off, honouring Retry-After", async () => {
  const fake = await fakeServices([
    { status: 503, body: { error: "busy" } },
    { status: 429, body: {}, headers: { "retry-after": "3" } },
    success("Categorie: Feest | Naam: taart"),
  ]);
  try {
    const { call, sleeps } = setup(fake);
    const r = await call(good());
    eq(r.body, { ok: true, output: "Categorie: Feest | Naam: taart", tokens_used: 102 });
    eq(fake.requests.length, 3);
    eq(sleeps, [1000, 3000]);
  } finally {
    await fake.close();
  }
});

Deno.test("failures of the model map to reasons, and the key never shows", async () => {
  const cases: [string, Reply[], Partial<VisionOptions>, string, number][] = [
    ["always 429", [{ status: 429, body: {} }], {}, "rate_limited", 4],
    ["always 502", [{ status: 502, raw: "bad gateway" }], {}, "model_error", 4],
    ["400 quoting the key", [{ status: 400, body: { error: { message: `model refuses key ${KEY}` } } }], {}, "model_error", 1],
    ["401", [{ status: 401, body: { error: { message: `Incorrect API key provided: ${KEY.slice(0, 8)}***` } } }], {}, "model_error", 1],
    ["not JSON", [{ raw: "<html>oops</html>" }], {}, "model_error", 1],
    ["empty text", [success("")], {}, "model_error", 1],
    ["white space", [success("  \n ")], {}, "model_error", 1],
    ["null content", [success(null)], {}, "model_error", 1],
    ["number content", [success(42)], {}, "model_error", 1],
    ["no choices", [{ body: { choices: [] } }], {}, "model_error", 1],
    ["huge text", [success("x".repeat(5000))], {}, "model_error", 1],
    ["huge body", [{ raw: JSON.stringify(success("y".repeat(2_000_000)).body) }], {}, "model_error", 1],
    ["too slow", [{ delayMs: 1500, ...success("late") }], { attemptTimeoutMs: 200, deadlineMs: 3500 }, "timeout", 2],
  ];
  for (const [name, replies, opts, reason, calls] of cases) {
    const fake = await fakeServices(replies);
    try {
      const { call, logs } = setup(fake, opts);
      const r = await call(good());
      eq([r.status, r.body.ok, r.body.reason], [200, false, reason], name);
      ok(typeof r.body.error === "string" && r.body.error.length > 0, name);
      eq(fake.requests.length, calls, name);
      ok(logs.every((l) => !l.includes(KEY) && !l.includes(KEY.slice(0, 12))), name);
      ok(!JSON.stringify(r.body).includes(KEY.slice(0, 12)), name);
    } finally {
      await fake.close();
    }
  }
});

Deno.test("text parts are joined and token counts read from usage", async () => {
  const cases: [unknown, unknown, string, number][] = [
    [[{ type: "text", text: "Categorie: Natuur" }, { type: "text", text: " | Naam: bos" }], undefined, "Categorie: Natuur | Naam: bos", 0],
    ["a", { prompt_tokens: 5, completion_tokens: 2 }, "a", 7],
    ["a", { total_tokens: "veel" }, "a", 0],
  ];
  for (const [content, usage, output, tokens] of cases) {
    const fake = await fakeServices([{ body: { choices: [{ message: { content } }], ...(usage ? { usage } : {}) } }]);
    try {
      const r = await setup(fake).call(good());
      eq(r.body, { ok: true, output, tokens_used: tokens });
    } finally {
      await fake.close();
    }
  }
});

Deno.test("retries stop in time to answer within 100 s", async () => {
  const fake = await fakeServices([{ status: 500, body: {} }]);
  try {
    let clock = 0;
    const { call, sleeps } = setup(fake, {
      maxAttempts: 50,
      now: () => clock,
      sleep: (ms) => {
        clock += ms;
        sleeps.push(ms);
        return Promise.resolve();
      },
    });
    const r = await call(good());
    eq(r.body.reason, "model_error");
    ok(clock <= 85_000, `waited ${clock} ms`);
    ok(fake.requests.length > 4, "kept trying while time allowed");
  } finally {
    await fake.close();
  }
});

Deno.test("settings: the model from the environment, the offline classifier without one", async () => {
  const fake = await fakeServices([success("Categorie: Natuur | Naam: x")]);
  try {
    const env = new Map([["VISION_API_URL", `${fake.url}/v1/chat/completions`], ["VISION_API_KEY", KEY], ["VISION_MODEL", "m"]]);
    const viaEnv = providerFromEnv((n) => env.get(n));
    const r = await viaEnv({ image: IMAGE, imageBase64: "AAAA", mediaType: "image/png", prompt: PROMPT });
    eq(r.ok, true);
    eq(fake.requests[0].path, "/v1/chat/completions");
    eq(fake.requests[0].body.model, "m");

    const offline = providerFromEnv(() => undefined);
    const o = await offline({ image: IMAGE, imageBase64: "", mediaType: "image/png", prompt: PROMPT });
    eq(o, { ok: false, reason: "unreadable_image", error: "geen leesbare foto" });
    eq(fake.requests.length, 1);

    const noModel = providerFromEnv((n) => (n === "VISION_API_URL" ? fake.url : undefined));
    const m = await noModel({ image: IMAGE, imageBase64: "AAAA", mediaType: "image/png", prompt: PROMPT });
    eq([m.ok, !m.ok && m.reason], [false, "model_error"]);
  } finally {
    await fake.close();
  }
});

Deno.test("an offline answer passes its confidence on and spends no tokens; an unreadable image is no network error", async () => {
  const fake = await fakeServices([]);
  try {
    const handler = createHandler({ supabaseUrl: fake.url, anonKey: "anon", provider: offlineProvider(), log: () => {} });
    const green = new Uint8Array(32 * 24 * 4).fill(255).map((v, i) => (i % 4 === 1 ? 170 : i % 4 === 3 ? 255 : 60));
    const photo = jpeg.encode({ width: 32, height: 24, data: green }, 90).data;
    const ask = async (image: Uint8Array, media_type = "image/jpeg") => {
      const res = await handler(
        new Request("http://fn/classify-photo", {
          method: "POST",
          headers: { "content-type": "application/json", authorization: "Bearer goed-token" },
          body: JSON.stringify({ image_base64: Buffer.from(image).toString("base64"), media_type, prompt_text: PROMPT }),
        }),
      );
      return { status: res.status, body: await res.json() };
    };
    eq(await ask(photo), {
      status: 200,
      body: { ok: true, output: "Categorie: Natuur | Naam: groene_natuur_bij_daglicht", tokens_used: 0, confidence: 0.1 },
    });
    const unreadable = { status: 200, body: { ok: false, reason: "unreadable_image", error: "geen leesbare foto" } };
    eq(await ask(new TextEncoder().encode("geen foto, maar tekst")), unreadable);
    eq(await ask(photo.slice(0, photo.length / 2)), unreadable);
    eq(await ask(IMAGE, "image/png"), unreadable);
  } finally {
    await fake.close();
  }
});
