// The Functions gateway of the local backend and classify-photo run through it.
import { assert, assertEquals, testBackend } from "./test_util.ts";
import { scriptedProvider } from "./scripted.ts";
import { Buffer } from "node:buffer";

const PROMPT = "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].\nRest";
const body = (bytes: Uint8Array, media_type = "image/jpeg") => ({
  image_base64: Buffer.from(bytes).toString("base64"),
  media_type,
  prompt_text: PROMPT,
});

Deno.test("gateway refusals: unknown function, missing and invalid token", async () => {
  await using b = await testBackend();
  const s = await b.signUp("f@example.nl");
  const unknown = await b.call("POST", "/functions/v1/bestaat-niet", { token: s.access_token, body: {} });
  assertEquals(unknown.status, 404);
  const missing = await b.call("POST", "/functions/v1/classify-photo", { token: "", body: body(new Uint8Array([1])) });
  assertEquals([missing.status, missing.body], [401, { code: 401, message: "Missing authorization header" }]);
  for (const token of ["niet-geldig", b.anonKey]) {
    const r = await b.call("POST", "/functions/v1/classify-photo", { token, body: body(new Uint8Array([1])) });
    assertEquals([r.status, r.body], [401, { code: 401, message: "Invalid JWT" }], token);
  }
  b.clock.offsetMs = 3601_000;
  const expired = await b.call("POST", "/functions/v1/classify-photo", { token: s.access_token, body: body(new Uint8Array([1])) });
  assertEquals(expired.body.message, "Invalid JWT");
});

Deno.test("classify-photo runs behind the gateway and counts requests in flight", async () => {
  await using b = await testBackend({
    provider: scriptedProvider({ default: { output: "Categorie: Natuur | Naam: bos", tokens_used: 12 } }, 150),
  });
  const s = await b.signUp("g@example.nl");
  const one = await b.call("POST", "/functions/v1/classify-photo", { token: s.access_token, body: body(new Uint8Array([9, 9])) });
  assertEquals([one.status, one.body], [200, { ok: true, output: "Categorie: Natuur | Naam: bos", tokens_used: 12 }]);

  await b.call("POST", "/__test/stats/reset");
  const four = await Promise.all(
    [1, 2, 3, 4].map((i) =>
      b.call("POST", "/functions/v1/classify-photo", { token: s.access_token, body: body(new Uint8Array([i])) })
    ),
  );
  assert(four.every((r) => r.body.ok === true));
  const stats = await b.call("GET", "/__test/stats");
  const { time_ms, ...counts } = stats.body;
  assertEquals(counts, { in_flight: 0, max_in_flight: 4, total: 4 });
  // Each of the four waited out its latency from its arrival.
  assert(time_ms >= 4 * 150, `time_ms ${time_ms}`);

  // A signed-out session's token no longer passes the gateway (the function would refuse it too).
  await b.call("POST", "/auth/v1/logout?scope=global", { token: s.access_token });
  const after = await b.call("POST", "/functions/v1/classify-photo", { token: s.access_token, body: body(new Uint8Array([1])) });
  assertEquals([after.status, after.body], [401, { code: 401, message: "Invalid JWT" }]);
});

Deno.test("classify-photo answers from the offline classifier when no model is configured", async () => {
  await using b = await testBackend();
  const s = await b.signUp("h@example.nl");
  // An uncompressed 24-bit BMP of green pixels: the colour classifier reads its bytes.
  const bmp = new Uint8Array(54 + 3 * 400);
  const v = new DataView(bmp.buffer);
  bmp.set([0x42, 0x4d]);
  v.setUint32(2, bmp.length, true);
  v.setUint32(10, 54, true);
  v.setUint32(14, 40, true);
  v.setUint16(28, 24, true);
  for (let i = 54; i < bmp.length; i += 3) bmp.set([60, 170, 70], i);
  const r = await b.call("POST", "/functions/v1/classify-photo", { token: s.access_token, body: body(bmp, "image/bmp") });
  assertEquals([r.status, r.body.ok, r.body.tokens_used, r.body.confidence], [200, true, 0, 0.1]);
  assert(/^Categorie: (Familie|Vakantie|Natuur|Feest|Overig) \| Naam: [a-z_]+$/.test(r.body.output), r.body.output);
  // Text under an image's name is no photo: said so, with HTTP 200, not failed as the network.
  const text = await b.call("POST", "/functions/v1/classify-photo", {
    token: s.access_token,
    body: body(new TextEncoder().encode("BM" + "groen".repeat(400)), "image/bmp"),
  });
  assertEquals([text.status, text.body], [200, { ok: false, reason: "unreadable_image", error: "geen leesbare foto" }]);
});
