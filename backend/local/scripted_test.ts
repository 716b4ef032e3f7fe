import { createHash } from "node:crypto";
import { assert, assertEquals } from "./test_util.ts";
import { parseScriptTable, scriptedProvider } from "./scripted.ts";
import { createHandler } from "../supabase/functions/classify-photo/handler.ts";

const img = (s: string) => new TextEncoder().encode(s);
const ask = (p: ReturnType<typeof scriptedProvider>, s: string) =>
  p({ image: img(s), imageBase64: "", mediaType: "image/jpeg", prompt: "x" });
const sha = (s: string) => createHash("sha256").update(s).digest("hex");
const md5 = (s: string) => createHash("md5").update(s).digest("hex");

Deno.test("scripted answers: digest first, then the sequence in turn, then the default", async () => {
  const p = scriptedProvider(parseScriptTable({
    default: { output: "Categorie: Overig | Naam: standaard", tokens_used: 1 },
    by_sha256: { [sha("a").toUpperCase()]: { output: "A", tokens_used: 5, confidence: 0.42 } },
    by_md5: { [md5("a")]: { output: "niet gekozen" }, [md5("b")]: { ok: false, reason: "model_error", error: "kapot" } },
    sequence: [{ output: "een" }, { output: "twee" }],
  }));
  assertEquals(await ask(p, "a"), { ok: true, output: "A", tokens_used: 5, confidence: 0.42 });
  assertEquals(await ask(p, "b"), { ok: false, reason: "model_error", error: "kapot", status: undefined });
  assertEquals((await ask(p, "c")).ok && (await ask(p, "d")).ok, true);
  const third = await ask(p, "e");
  assertEquals(third, { ok: true, output: "een", tokens_used: 0 }, "round-robin: third request after c and d");

  const onlyDefault = scriptedProvider(parseScriptTable({ default: { output: "D", tokens_used: 2 } }));
  assertEquals(await ask(onlyDefault, "x"), { ok: true, output: "D", tokens_used: 2 });
  const none = await ask(scriptedProvider(parseScriptTable({})), "q");
  assert(!none.ok && none.reason === "model_error" && none.error.includes(sha("q")));
});

Deno.test("scripted answers: status and latency", async () => {
  const handler = createHandler({
    supabaseUrl: "http://unused",
    anonKey: "anon",
    provider: scriptedProvider(parseScriptTable({
      default: { ok: false, reason: "rate_limited", error: "druk", status: 503, latency_ms: 120 },
    })),
    fetch: () => Promise.resolve(new Response("{}", { status: 200 })),
    log: () => {},
  });
  const start = Date.now();
  const res = await handler(
    new Request("http://fn", {
      method: "POST",
      headers: { authorization: "Bearer t" },
      body: JSON.stringify({ image_base64: "AAAA", media_type: "image/jpeg", prompt_text: "p" }),
    }),
  );
  assertEquals([res.status, await res.json()], [503, { ok: false, reason: "rate_limited", error: "druk" }]);
  assert(Date.now() - start >= 115);
  const quick = scriptedProvider(parseScriptTable({ default: { output: "x", latency_ms: 5000 } }), 0);
  const t = Date.now();
  await ask(quick, "z");
  assert(Date.now() - t < 1000, "--latency overrides the table");
});

Deno.test("scripted tables with mistakes are refused with a reason", () => {
  const bad: unknown[] = [
    [],
    { defualt: { output: "x" } },
    { default: { tokens_used: 1 } },
    { default: { output: 5 } },
    { default: { output: "x", extra: 1 } },
    { default: { ok: false } },
    { default: { output: "x", tokens_used: -1 } },
    { default: { output: "x", status: 99 } },
    { default: { output: "x", confidence: 1.5 } },
    { default: { output: "x", confidence: "hoog" } },
    { by_sha256: { abc: { output: "x" } } },
    { by_md5: { [sha("a")]: { output: "x" } } },
    { sequence: [] },
    { sequence: { output: "x" } },
    { latency_ms: "100" },
  ];
  for (const t of bad) {
    let message = "";
    try {
      parseScriptTable(t);
    } catch (e) {
      message = (e as Error).message;
    }
    assert(message !== "", JSON.stringify(t));
  }
});
