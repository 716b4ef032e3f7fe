// The local backend through the official client, where it reads more than the program does:
// error codes, the weak-password reasons, ended sessions, counts, refused writes and CORS.
import { createClient, isAuthSessionMissingError, isAuthWeakPasswordError } from "npm:@supabase/supabase-js@^2";
import { assert, assertEquals, testBackend } from "./test_util.ts";

const OPTIONS = { auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false } };

Deno.test("the official client reads the service's error codes", async () => {
  await using b = await testBackend({
    signInLimits: { perClient: { burst: 100, refillMs: 1000 }, perAddress: { burst: 2, refillMs: 600_000 } },
  });
  const client = createClient(b.url, b.anonKey, OPTIONS);

  const weak = await client.auth.signUp({ email: "zwak@example.nl", password: "123" });
  assert(isAuthWeakPasswordError(weak.error), String(weak.error));
  assertEquals([weak.error.status, weak.error.code, weak.error.reasons], [422, "weak_password", ["length"]]);

  assertEquals((await client.auth.signUp({ email: "ok@example.nl", password: "geheim123" })).error, null);
  const taken = await client.auth.signUp({ email: "ok@example.nl", password: "geheim123" });
  assertEquals([taken.error?.status, taken.error?.code], [422, "user_already_exists"]);

  const wrong = await client.auth.signInWithPassword({ email: "ok@example.nl", password: "verkeerd1" });
  assertEquals([wrong.error?.status, wrong.error?.code], [400, "invalid_credentials"]);
  await client.auth.signInWithPassword({ email: "ok@example.nl", password: "verkeerd2" });
  const limited = await client.auth.signInWithPassword({ email: "ok@example.nl", password: "geheim123" });
  assertEquals([limited.error?.status, limited.error?.code], [429, "over_request_rate_limit"]);
});

Deno.test("the official client: an ended session, counts and refused writes", async () => {
  await using b = await testBackend();
  const s = await b.signUp("lezer@example.nl", "geheim123", "Lezer");
  const other = await b.signUp("ander@example.nl", "geheim123", "Ander");
  const asUser = createClient(b.url, b.anonKey, { ...OPTIONS, global: { headers: { authorization: `Bearer ${s.access_token}` } } });

  const single = await asUser.from("profiles").select("naam,email").eq("id", s.user.id).single();
  assertEquals([single.error, single.data], [null, { naam: "Lezer", email: "lezer@example.nl" }]);
  const missing = await asUser.from("profiles").select("naam").eq("id", other.user.id).maybeSingle();
  assertEquals([missing.error, missing.data], [null, null]);

  const head = await asUser.from("profiles").select("*", { count: "exact", head: true });
  assertEquals([head.error, head.status, head.count, head.data], [null, 200, 1, null]);
  const none = await asUser.from("profiles").select("*", { count: "exact", head: true }).eq("id", other.user.id);
  assertEquals([none.error, none.count], [null, 0]);
  const counted = await asUser.from("profiles").select("naam", { count: "exact" });
  assertEquals([counted.count, counted.data], [1, [{ naam: "Lezer" }]]);

  // Only reading is granted: a write is refused whether or not a row matches.
  for (const write of [
    asUser.from("profiles").update({ naam: "Anders" }).eq("id", s.user.id),
    asUser.from("profiles").update({ naam: "Anders" }).eq("id", crypto.randomUUID()),
    asUser.from("profiles").insert({ id: crypto.randomUUID(), naam: "x" }),
    asUser.from("profiles").delete().eq("id", s.user.id),
  ]) {
    const r = await write;
    assertEquals([r.status, r.error?.code, r.error?.message], [403, "42501", "permission denied for table profiles"]);
  }
  const anon = await createClient(b.url, b.anonKey, OPTIONS).from("profiles").select("*");
  assertEquals([anon.status, anon.error?.code], [401, "42501"]);

  await b.call("POST", "/auth/v1/logout?scope=global", { token: s.access_token });
  const gone = await createClient(b.url, b.anonKey, OPTIONS).auth.getUser(s.access_token);
  assert(isAuthSessionMissingError(gone.error), String(gone.error));
  const after = await asUser.from("profiles").select("naam").eq("id", s.user.id);
  assertEquals([after.status, after.error?.code], [401, "PGRST301"]);
});

Deno.test("browsers: preflight and answers for allowed origins only", async () => {
  await using b = await testBackend({ redirectAllow: ["https://mirelune.example/account/"] });
  const preflight = (origin: string) =>
    fetch(`${b.url}/auth/v1/user`, {
      method: "OPTIONS",
      headers: { origin, "access-control-request-method": "PUT", "access-control-request-headers": "apikey, authorization, content-type, x-supabase-api-version" },
    });
  for (const origin of ["https://mirelune.example", b.url]) {
    const r = await preflight(origin);
    await r.body?.cancel();
    assertEquals([r.status, r.headers.get("access-control-allow-origin")], [204, origin], origin);
    assert(/\bPUT\b/.test(r.headers.get("access-control-allow-methods") ?? ""));
    for (const h of ["apikey", "authorization", "content-type", "x-supabase-api-version", "x-client-info", "prefer"]) {
      assert((r.headers.get("access-control-allow-headers") ?? "").includes(h), h);
    }
  }
  const foreign = await preflight("https://elders.example");
  await foreign.body?.cancel();
  assertEquals([foreign.status, foreign.headers.get("access-control-allow-origin")], [403, null]);

  const s = await b.signUp("cors@example.nl");
  const read = await b.call("HEAD", `/rest/v1/profiles?id=eq.${s.user.id}`, {
    token: s.access_token,
    headers: { origin: "https://mirelune.example", prefer: "count=exact" },
  });
  assertEquals([read.status, read.headers.get("access-control-allow-origin"), read.headers.get("content-range")], [
    200,
    "https://mirelune.example",
    "0-0/1",
  ]);
  assert(/content-range/.test(read.headers.get("access-control-expose-headers") ?? ""));
  const elsewhere = await b.call("GET", "/auth/v1/user", { token: s.access_token, headers: { origin: "https://elders.example" } });
  assertEquals([elsewhere.status, elsewhere.headers.get("access-control-allow-origin")], [200, null]);
});
