// The vision provider against a fake model server that answers as Ollama, llama.cpp's server and
// OpenAI do, quirks included.
import { deepStrictEqual as eq, match, ok } from "node:assert/strict";
import { stripReasoning, visionProvider, type VisionOptions } from "./vision.ts";

type Seen = { path: string; body: Record<string, unknown>; signal: AbortSignal };
type Script = (seen: Seen, n: number) => Response | Promise<Response>;

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
const answer = (content: unknown, extra: Record<string, unknown> = {}) =>
  json(200, { choices: [{ index: 0, message: { role: "assistant", content, ...extra } }], usage: { total_tokens: 50 } });
const openAiRefusal = (param: string, message: string) =>
  json(400, { error: { message, type: "invalid_request_error", param, code: "unsupported_parameter" } });

async function withServer(script: Script, run: (url: string, seen: Seen[]) => Promise<void>) {
  const seen: Seen[] = [];
  const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: () => {} }, async (req) => {
    const s = { path: new URL(req.url).pathname, body: await req.json(), signal: req.signal };
    seen.push(s);
    return script(s, seen.length);
  });
  try {
    await run(`http://127.0.0.1:${server.addr.port}`, seen);
  } finally {
    await server.shutdown();
  }
}

const REQUEST = { image: new Uint8Array([1]), imageBase64: "AQ==", mediaType: "image/jpeg", prompt: "Kies een categorie" };

Deno.test("model server quirks", async () => {
  // Serves /v1/chat/completions only, as Ollama does; anything else is its plain 404.
  const ollamaPaths = (inner: Script): Script => (s, n) =>
    s.path === "/v1/chat/completions" ? inner(s, n) : new Response("404 page not found", { status: 404 });
  // Holds the answer until the caller gives up, so the server can still shut down.
  const never: Script = ({ signal }) =>
    new Promise((resolve) => signal.addEventListener("abort", () => resolve(new Response(null, { status: 500 }))));
  const cases: {
    name: string;
    script: Script;
    base?: string; // the address as configured, after the server's own
    opts?: Partial<VisionOptions>;
    ok?: string; // the expected output
    reason?: string;
    error?: RegExp;
    calls: number;
    maxSleptMs?: number;
  }[] = [
    {
      name: "llama.cpp without a projector: its message, no retry",
      script: () => json(500, { error: { code: 500, message: "image input is not supported - hint: if this is unexpected, you may need to provide the mmproj", type: "server_error" } }),
      reason: "model_error",
      error: /HTTP 500: image input is not supported/,
      calls: 1,
    },
    {
      name: "Ollama's crashed runner: its message, no retry",
      script: () => json(500, { error: { message: "llama runner process has terminated: exit status 2", type: "api_error" } }),
      reason: "model_error",
      error: /llama runner process has terminated/,
      calls: 1,
    },
    {
      name: "a passing 503 is retried",
      script: (_s, n) => (n === 1 ? json(503, { error: "busy" }) : answer("Categorie: Natuur | Naam: bos")),
      ok: "Categorie: Natuur | Naam: bos",
      calls: 2,
    },
    {
      name: "the last 5xx keeps the server's words",
      script: () => json(502, { error: { message: "upstream connect error" } }),
      reason: "model_error",
      error: /HTTP 502: upstream connect error/,
      calls: 4,
    },
    {
      name: "Retry-After beyond the time left: given up at once",
      script: () => json(429, { error: { message: "Rate limit reached" } }, { "retry-after": "120" }),
      reason: "rate_limited",
      error: /120 s/,
      calls: 1,
      maxSleptMs: 0,
    },
    {
      name: "a model that never answers: the real bound",
      script: never,
      opts: { attemptTimeoutMs: 1000, deadlineMs: 3600 },
      reason: "timeout",
      error: /niet binnen 2 s \(2 pogingen\)/,
      calls: 2,
    },
    {
      name: "Ollama addressed without /v1: a hint",
      script: ollamaPaths(() => answer("x")),
      base: "",
      reason: "model_error",
      error: /HTTP 404: 404 page not found.*\/v1/,
      calls: 1,
    },
    {
      name: "Ollama's unknown model",
      script: ollamaPaths(() => json(404, { error: { message: 'model "llava" not found, try pulling it first', type: "api_error" } })),
      reason: "model_error",
      error: /model "llava" not found/,
      calls: 1,
    },
    {
      name: "reasoning blocks are dropped",
      script: () => answer("<think>Groen, bomen… dus natuur.</think>\n\nCategorie: Natuur | Naam: bos"),
      ok: "Categorie: Natuur | Naam: bos",
      calls: 1,
    },
    {
      name: "a reasoning block opened by the template",
      script: () => answer("Eerst kijken.\n</think>\nCategorie: Feest | Naam: taart"),
      ok: "Categorie: Feest | Naam: taart",
      calls: 1,
    },
    {
      name: "thinking cut off by the token limit",
      script: () => answer("<think>Misschien een feest, of toch"),
      reason: "model_error",
      error: /alleen een redenering/,
      calls: 1,
    },
    {
      name: "llama.cpp's separate reasoning field is not the answer",
      script: () => answer("Categorie: Overig | Naam: ding", { reasoning_content: "lang nadenken" }),
      ok: "Categorie: Overig | Naam: ding",
      calls: 1,
    },
    {
      name: "newer OpenAI models: max_completion_tokens and the default temperature",
      script: ({ body }) => {
        if ("max_tokens" in body) {
          return openAiRefusal("max_tokens", "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.");
        }
        if ("temperature" in body) {
          return openAiRefusal("temperature", "Unsupported value: 'temperature' does not support 0.2 with this model. Only the default (1) value is supported.");
        }
        return answer("Categorie: Vakantie | Naam: strand");
      },
      ok: "Categorie: Vakantie | Naam: strand",
      calls: 3,
    },
  ];
  for (const c of cases) {
    await withServer(c.script, async (url, seen) => {
      const slept: number[] = [];
      const provider = visionProvider({
        url: `${url}${c.base ?? "/v1"}`,
        model: "m",
        sleep: (ms) => (slept.push(ms), Promise.resolve()),
        random: () => 0,
        ...c.opts,
      });
      const r = await provider(REQUEST);
      if (c.ok !== undefined) eq(r, { ok: true, output: c.ok, tokens_used: 50 }, c.name);
      else {
        eq([r.ok, !r.ok && r.reason], [false, c.reason], c.name);
        if (!r.ok) match(r.error, c.error!, c.name);
      }
      eq(seen.length, c.calls, c.name);
      if (c.maxSleptMs !== undefined) ok(slept.reduce((a, b) => a + b, 0) <= c.maxSleptMs, `${c.name}: slept ${slept}`);
    });
  }
});

Deno.test("a model server that is still loading is waited for within the budget, with a log line", async () => {
  const loading = () => json(503, { error: { code: 503, message: "Loading model", type: "unavailable_error" } });
  // The clock moves only with the waits, so the budget is counted in them.
  const clock = () => {
    let t = 0;
    return { now: () => t, sleep: (ms: number) => (t += ms, Promise.resolve()) };
  };
  const cases: { name: string; script: Script; ok: boolean; calls: number; logged: RegExp[] }[] = [
    {
      name: "llama.cpp, loaded after 20 s",
      script: (_s, n) => (n <= 10 ? loading() : answer("Categorie: Natuur | Naam: bos")),
      ok: true,
      calls: 11,
      logged: [/still loading its model; waiting for it, up to 85 s/, /loaded its model after 20 s/],
    },
    {
      name: "Hugging Face's form of the same",
      script: (_s, n) => (n === 1 ? json(503, { error: "Model org/vlm is currently loading", estimated_time: 3.5 }) : answer("x")),
      ok: true,
      calls: 2,
      logged: [/still loading/, /after 2 s/],
    },
    {
      name: "still loading when the budget runs out",
      script: loading,
      ok: false,
      calls: 42,
      logged: [/still loading/],
    },
  ];
  for (const c of cases) {
    await withServer(c.script, async (url, seen) => {
      const logs: string[] = [];
      const r = await visionProvider({ url: `${url}/v1`, model: "m", log: (l) => logs.push(l), random: () => 0, ...clock() })(REQUEST);
      eq(r.ok, c.ok, c.name);
      if (!r.ok) {
        eq(r.reason, "model_loading", c.name);
        match(r.error, /het model werd na 8\d s nog steeds geladen/, c.name);
      }
      eq(seen.length, c.calls, c.name);
      for (const line of c.logged) ok(logs.some((l) => line.test(l)), `${c.name}: ${line} in ${JSON.stringify(logs)}`);
      // Waiting is not failing: no attempt was counted as failed.
      ok(!logs.some((l) => /attempt \d+ failed/.test(l)), `${c.name}: ${JSON.stringify(logs)}`);
    });
  }
});

Deno.test("Ollama and llama.cpp get max_tokens and a low temperature; a learnt form is kept", async () => {
  await withServer(() => answer("Categorie: Natuur | Naam: bos"), async (url, seen) => {
    const r = await visionProvider({ url: `${url}/v1`, model: "qwen2.5vl" })(REQUEST);
    eq(r.ok, true);
    eq([seen[0].path, seen[0].body.max_tokens, seen[0].body.temperature], ["/v1/chat/completions", 1024, 0.2]);
  });
  await withServer(({ body }) =>
    "max_tokens" in body ? openAiRefusal("max_tokens", "Use 'max_completion_tokens' instead.") : answer("Categorie: Natuur | Naam: bos"), async (url, seen) => {
    const provider = visionProvider({ url: `${url}/v1`, model: "gpt-5-mini" });
    eq((await provider(REQUEST)).ok, true);
    eq((await provider(REQUEST)).ok, true);
    eq(seen.length, 3, "the second photo is sent in the learnt form at once");
    eq([seen[2].body.max_completion_tokens, "max_tokens" in seen[2].body, seen[2].body.temperature], [1024, false, 0.2]);
  });
});

Deno.test("reasoning blocks", () => {
  const cases: [string, string][] = [
    ["<think>a</think>b", "b"],
    ["<THINK>\nx\n</THINK>\n<think>y</think> Categorie: X | Naam: y ", "Categorie: X | Naam: y"],
    ["nadenken</think>antwoord", "antwoord"],
    ["<think>nooit klaar", ""],
    ["Categorie: X | Naam: denk_na", "Categorie: X | Naam: denk_na"],
  ];
  for (const [input, output] of cases) eq(stripReasoning(input), output, input);
});
