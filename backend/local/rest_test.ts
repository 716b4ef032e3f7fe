import { assertEquals, testBackend } from "./test_util.ts";

const OBJECT = { accept: "application/vnd.pgrst.object+json" };

Deno.test("profiles: a user reads their own row only, as row-level security would", async () => {
  await using b = await testBackend();
  const anna = await b.signUp("anna@example.nl", "geheim123", "Anna");
  const bert = await b.signUp("bert@example.nl", "geheim123", "Bert");
  const read = (id: string, token?: string, headers: Record<string, string> = OBJECT) =>
    b.call("GET", `/rest/v1/profiles?select=naam,email&id=eq.${id}`, { token, headers });

  const own = await read(anna.user.id, anna.access_token);
  assertEquals([own.status, own.body], [200, { naam: "Anna", email: "anna@example.nl" }]);
  assertEquals(own.headers.get("content-type")?.startsWith("application/vnd.pgrst.object+json"), true);

  const zeroRows = {
    code: "PGRST116",
    details: "The result contains 0 rows",
    hint: null,
    message: "Cannot coerce the result to a single JSON object",
  };
  // Someone else's row and a missing row both look like zero rows.
  for (const id of [bert.user.id, crypto.randomUUID()]) {
    const r = await read(id, anna.access_token);
    assertEquals([r.status, r.body], [406, zeroRows], id);
  }
  // The anonymous role has no right on the table at all.
  const anon = await read(anna.user.id, undefined);
  assertEquals([anon.status, anon.body.code, anon.body.message], [401, "42501", "permission denied for table profiles"]);
  // Without the single-object header the answer is an array.
  assertEquals((await read(anna.user.id, anna.access_token, {})).body, [{ naam: "Anna", email: "anna@example.nl" }]);
  assertEquals((await read(bert.user.id, anna.access_token, {})).body, []);
  const all = await b.call("GET", "/rest/v1/profiles?select=*", { token: bert.access_token });
  assertEquals(all.body, [{ id: bert.user.id, naam: "Bert", email: "bert@example.nl" }]);

  b.store.deleteProfile(anna.user.id);
  assertEquals((await read(anna.user.id, anna.access_token)).status, 406);
});

Deno.test("profiles: a sign-up without a name leaves naam null", async () => {
  await using b = await testBackend();
  const r = await b.call("POST", "/auth/v1/signup", { body: { email: "leeg@example.nl", password: "geheim123" } });
  const p = await b.call("GET", `/rest/v1/profiles?select=naam,email&id=eq.${r.body.user.id}`, {
    token: r.body.access_token,
    headers: OBJECT,
  });
  assertEquals(p.body, { naam: null, email: "leeg@example.nl" });
});

Deno.test("profiles: token and query refusals", async () => {
  await using b = await testBackend();
  const s = await b.signUp("c@example.nl");
  const [h, p] = s.access_token.split(".");
  const cases: [string, string | undefined, number, string][] = [
    [`/rest/v1/profiles?select=naam&id=eq.${s.user.id}`, `${h}.${p}.QUJD`, 401, "PGRST301"],
    [`/rest/v1/profiles?select=naam&id=eq.${s.user.id}`, "rommel", 401, "PGRST301"],
    [`/rest/v1/profiles?select=wachtwoord&id=eq.${s.user.id}`, s.access_token, 400, "42703"],
    [`/rest/v1/profiles?select=naam&id=gt.${s.user.id}`, s.access_token, 400, "PGRST100"],
    [`/rest/v1/users?select=*`, s.access_token, 404, "PGRST205"],
  ];
  for (const [path, token, status, code] of cases) {
    const r = await b.call("GET", path, { token, headers: OBJECT });
    assertEquals([r.status, r.body.code], [status, code], path);
  }
  const write = await b.call("POST", "/rest/v1/profiles", { token: s.access_token, body: { naam: "x" } });
  assertEquals([write.status, write.body.code], [403, "42501"]);
});
