import { assert, assertEquals, assertMatch, assertNotEquals } from "./test_util.ts";
import { fragmentOf, linkIn, outbox, testBackend } from "./test_util.ts";

const assertMatches = (s: string, re: RegExp) => assertMatch(s, re);

Deno.test("sign-up without confirmation opens a session and fills the profile", async () => {
  await using b = await testBackend();
  const s = await b.signUp("  Anna@Example.NL ", "geheim123", "Anna");
  assert(s.access_token && s.refresh_token);
  assertEquals(s.token_type, "bearer");
  assertEquals(s.expires_in, 3600);
  assert(Math.abs(s.expires_at - (Date.now() / 1000 + 3600)) < 5);
  assertEquals(s.user.email, "anna@example.nl");
  assertEquals(s.user.user_metadata, { naam: "Anna" });
  assertEquals(s.user.identities.length, 1);
  const p = await b.call("GET", `/rest/v1/profiles?select=naam,email&id=eq.${s.user.id}`, {
    token: s.access_token,
    headers: { accept: "application/vnd.pgrst.object+json" },
  });
  assertEquals(p.status, 200);
  assertEquals(p.body, { naam: "Anna", email: "anna@example.nl" });
  // Password hashes carry the production cost unless a test lowers it.
  const row = b.store.userByEmail("anna@example.nl")!;
  assertMatches(row.password_hash, /^pbkdf2-sha256\$1000\$/);
});

Deno.test("the default password cost is PBKDF2-SHA256 with 600,000 iterations", async () => {
  await using b = await testBackend({ passwordIterations: undefined });
  await b.signUp("cost@example.nl");
  assertMatches(b.store.userByEmail("cost@example.nl")!.password_hash, /^pbkdf2-sha256\$600000\$[^$]{24}\$[^$]{44}$/);
});

Deno.test("sign-up refusals answer the service's codes and texts", async () => {
  await using b = await testBackend();
  await b.signUp("taken@example.nl");
  const cases: [unknown, number, string, string][] = [
    [{ email: "taken@example.nl", password: "anders123" }, 422, "user_already_exists", "User already registered"],
    [{ email: "TAKEN@example.nl ", password: "anders123" }, 422, "user_already_exists", "User already registered"],
    [{ email: "kort@example.nl", password: "12345" }, 422, "weak_password", "Password should be at least 6 characters."],
    [{ email: "lang@example.nl", password: "x".repeat(73) }, 400, "validation_failed", "Password cannot be longer than 72 characters"],
    [{ email: "geen-adres", password: "geheim123" }, 400, "validation_failed", "Unable to validate email address: invalid format"],
    [{ password: "geheim123" }, 400, "validation_failed", "To signup, please provide your email"],
    [{ email: "x@example.nl" }, 422, "validation_failed", "Signup requires a valid password"],
    [{ email: 5, password: "geheim123" }, 400, "validation_failed", "email must be a string"],
    [{ email: "x@example.nl", password: ["a"] }, 400, "validation_failed", "password must be a string"],
    [{ email: "x@example.nl", password: "geheim123", data: "naam" }, 400, "validation_failed", "data must be an object"],
    ["{not json", 400, "bad_json", ""],
    ["[1,2]", 400, "bad_json", "Request body must be a JSON object"],
    ["", 400, "bad_json", ""],
  ];
  for (const [body, status, code, message] of cases) {
    const r = await b.call("POST", "/auth/v1/signup", { body });
    assertEquals([r.status, r.body.code], [status, code], JSON.stringify(body));
    if (message) assertEquals(r.body.message, message);
    else assert(typeof r.body.message === "string" && r.body.message.length > 0);
  }
  const big = await b.call("POST", "/auth/v1/signup", { body: { email: "a@b.nl", password: "x".repeat(100_000) } });
  assertEquals([big.status, big.body.code], [413, "request_too_large"]);
  // Without the version header the older body form comes back.
  const old = await b.call("POST", "/auth/v1/signup", {
    body: { email: "kort@example.nl", password: "123" },
    noVersion: true,
  });
  assertEquals(old.body, {
    code: 422,
    error_code: "weak_password",
    msg: "Password should be at least 6 characters.",
    weak_password: { reasons: ["length"] },
  });
});

Deno.test("sign-in: right, wrong and unknown", async () => {
  await using b = await testBackend();
  const s = await b.signUp("jan@example.nl", "geheim123");
  const ok = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "JAN@example.nl", password: "geheim123" },
  });
  assertEquals(ok.status, 200);
  assertEquals(ok.body.user.id, s.user.id);
  assertNotEquals(ok.body.refresh_token, s.refresh_token);
  for (const body of [{ email: "jan@example.nl", password: "fout12345" }, { email: "niemand@example.nl", password: "geheim123" }]) {
    const r = await b.call("POST", "/auth/v1/token?grant_type=password", { body });
    assertEquals([r.status, r.body.code, r.body.message], [400, "invalid_credentials", "Invalid login credentials"]);
  }
  const noGrant = await b.call("POST", "/auth/v1/token", { body: { email: "jan@example.nl", password: "geheim123" } });
  assertEquals(noGrant.status, 400);
});

Deno.test("with confirmations on: mail, unconfirmed sign-in, link, repeat sign-up", async () => {
  await using b = await testBackend({ confirmSignups: true });
  const r = await b.call("POST", "/auth/v1/signup", {
    body: { email: "piet@example.nl", password: "geheim123", data: { naam: "Piet" } },
  });
  assertEquals(r.status, 200);
  assertEquals(r.body.access_token, undefined);
  assertEquals(r.body.email, "piet@example.nl");
  assert(r.body.confirmation_sent_at);
  assertEquals(r.body.identities.length, 1);

  const early = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "piet@example.nl", password: "geheim123" },
  });
  assertEquals([early.status, early.body.code, early.body.message], [400, "email_not_confirmed", "Email not confirmed"]);
  // A wrong password says so first, so the confirmation state does not leak.
  const wrong = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "piet@example.nl", password: "fout12345" },
  });
  assertEquals(wrong.body.code, "invalid_credentials");

  const mails = await outbox(b.dir);
  assertEquals(mails.length, 1);
  assertMatches(mails[0], /Subject: Bevestig je e-mailadres voor Mirelune/);
  assertMatches(mails[0], /To: <piet@example\.nl>/);
  assert(b.logs.some((l) => l.includes(linkIn(mails[0]))), "link printed");
  const link = linkIn(mails[0]);
  const res = await fetch(link, { redirect: "manual" });
  await res.body?.cancel();
  assertEquals(res.status, 303);
  const location = res.headers.get("location")!;
  assert(location.startsWith(`${b.url}/bevestigd.html#`), location);
  const f = fragmentOf(location);
  assertEquals(f.get("type"), "signup");
  assertEquals(f.get("token_type"), "bearer");
  const me = await b.call("GET", "/auth/v1/user", { token: f.get("access_token")! });
  assertEquals([me.status, me.body.email], [200, "piet@example.nl"]);
  assert(me.body.email_confirmed_at);

  const again = await fetch(link, { redirect: "manual" });
  await again.body?.cancel();
  assertEquals(fragmentOf(again.headers.get("location")!).get("error_code"), "otp_expired");

  const signIn = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "piet@example.nl", password: "geheim123" },
  });
  assertEquals(signIn.status, 200);

  // A confirmed address signed up again: no error and no session, but no identities either.
  const dup = await b.call("POST", "/auth/v1/signup", { body: { email: "piet@example.nl", password: "anders123" } });
  assertEquals(dup.status, 200);
  assertEquals(dup.body.access_token, undefined);
  assertEquals(dup.body.identities, []);
  assertNotEquals(dup.body.id, me.body.id);
  assertEquals((await outbox(b.dir)).length, 1, "no mail for a repeat sign-up of a confirmed address");
});

Deno.test("refresh tokens are single-use and rotate; reuse ends the session", async () => {
  await using b = await testBackend();
  const s = await b.signUp("rot@example.nl");
  const refresh = (t: string) => b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: t } });
  const first = await refresh(s.refresh_token);
  assertEquals(first.status, 200);
  assertNotEquals(first.body.refresh_token, s.refresh_token);
  assertEquals(first.body.user.id, s.user.id);
  const second = await refresh(first.body.refresh_token);
  assertEquals(second.status, 200);

  const reused = await refresh(s.refresh_token);
  assertEquals([reused.status, reused.body.code, reused.body.message], [
    400,
    "refresh_token_already_used",
    "Invalid Refresh Token: Already Used",
  ]);
  // Reuse means the token leaked: the newest token of that session is dead too.
  const after = await refresh(second.body.refresh_token);
  assertEquals(after.body.code, "refresh_token_not_found");

  const unknown = await refresh("bestaat-niet");
  assertEquals([unknown.status, unknown.body.code, unknown.body.message], [
    400,
    "refresh_token_not_found",
    "Invalid Refresh Token: Refresh Token Not Found",
  ]);
  const missing = await b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: {} });
  assertEquals(missing.status, 400);
});

Deno.test("access tokens expire after an hour", async () => {
  await using b = await testBackend();
  const s = await b.signUp("klok@example.nl");
  // Whole seconds on both sides of the hour: expiry is counted in seconds, and the real clock
  // moves on between the sign-up and each check.
  b.clock.offsetMs = 3590_000;
  assertEquals((await b.call("GET", "/auth/v1/user", { token: s.access_token })).status, 200);
  b.clock.offsetMs = 3610_000;
  const r = await b.call("GET", "/auth/v1/user", { token: s.access_token });
  assertEquals([r.status, r.body.code], [403, "bad_jwt"]);
  assertMatches(r.body.message, /^invalid JWT: unable to parse or verify signature, .*expired/);
  const p = await b.call("GET", `/rest/v1/profiles?select=naam,email&id=eq.${s.user.id}`, {
    token: s.access_token,
    headers: { accept: "application/vnd.pgrst.object+json" },
  });
  assertEquals([p.status, p.body.code, p.body.message], [401, "PGRST303", "JWT expired"]);
  // The refresh token still opens a fresh hour.
  const fresh = await b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: s.refresh_token } });
  assertEquals((await b.call("GET", "/auth/v1/user", { token: fresh.body.access_token })).status, 200);
});

Deno.test("a shorter token lifetime: refused everywhere once over, renewed by the refresh token", async () => {
  await using b = await testBackend({ accessTokenSeconds: 20 });
  const s = await b.signUp("kort@example.nl");
  assertEquals(s.expires_in, 20);
  const refusals = async (token: string) => {
    const user = await b.call("GET", "/auth/v1/user", { token });
    const rest = await b.call("GET", `/rest/v1/profiles?select=naam,email&id=eq.${s.user.id}`, {
      token,
      headers: { accept: "application/vnd.pgrst.object+json" },
    });
    const fn = await b.call("POST", "/functions/v1/classify-photo", { token, body: {} });
    return [user.status, rest.status, fn.status === 401 ? fn.body.message : fn.status];
  };
  b.clock.offsetMs = 10_000;
  assertEquals(await refusals(s.access_token), [200, 200, 400]);
  b.clock.offsetMs = 21_000;
  assertEquals(await refusals(s.access_token), [403, 401, "Invalid JWT"]);
  const fresh = await b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: s.refresh_token } });
  assertEquals([fresh.status, fresh.body.expires_in], [200, 20]);
  assertEquals(await refusals(fresh.body.access_token), [200, 200, 400]);
});

Deno.test("current user: missing, forged and valid tokens", async () => {
  await using b = await testBackend();
  const s = await b.signUp("wie@example.nl");
  const none = await b.call("GET", "/auth/v1/user", { token: "" });
  assertEquals([none.status, none.body.code, none.body.message], [
    401,
    "no_authorization",
    "This endpoint requires a valid Bearer token",
  ]);
  const [h, p] = s.access_token.split(".");
  const algNone = btoa(JSON.stringify({ alg: "none", typ: "JWT" })).replace(/=+$/, "");
  for (const token of [`${h}.${p}.AAAA`, `${algNone}.${p}.AAAA`, "niet-een-jwt", b.anonKey]) {
    const r = await b.call("GET", "/auth/v1/user", { token });
    assertEquals([r.status, r.body.code], [403, "bad_jwt"], token);
  }
  const me = await b.call("GET", "/auth/v1/user", { token: s.access_token });
  assertEquals([me.status, me.body.id, me.body.aud, me.body.role], [200, s.user.id, "authenticated", "authenticated"]);
  for (const k of ["id", "aud", "role", "email", "phone", "email_confirmed_at", "app_metadata", "user_metadata", "identities", "created_at", "updated_at"]) {
    assert(k in me.body, k);
  }
});

Deno.test("sign-out ends every session of the user", async () => {
  await using b = await testBackend();
  const s = await b.signUp("weg@example.nl");
  const other = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "weg@example.nl", password: "geheim123" },
  });
  const out = await b.call("POST", "/auth/v1/logout?scope=global", { token: s.access_token });
  assertEquals(out.status, 204);
  for (const t of [s.refresh_token, other.body.refresh_token]) {
    const r = await b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: t } });
    assertEquals(r.body.code, "refresh_token_not_found");
  }
  const me = await b.call("GET", "/auth/v1/user", { token: s.access_token });
  assertEquals([me.status, me.body.code], [403, "session_not_found"]);
  // Signed out already: one of the statuses the client takes as "already signed out".
  const twice = await b.call("POST", "/auth/v1/logout?scope=global", { token: s.access_token });
  assert([401, 403, 404].includes(twice.status));
  assertEquals((await b.call("POST", "/auth/v1/logout?scope=global", { token: "" })).status, 401);
});

Deno.test("password recovery: mail, allowed redirect, reset through PUT /user", async () => {
  await using b = await testBackend({ redirectAllow: ["https://mirelune.example/"] });
  await b.signUp("vergeten@example.nl", "oudwachtwoord");
  const unknown = await b.call("POST", "/auth/v1/recover?redirect_to=" + encodeURIComponent(`${b.url}/reset-wachtwoord.html`), {
    body: { email: "niemand@example.nl" },
  });
  assertEquals([unknown.status, unknown.body], [200, {}]);
  assertEquals((await outbox(b.dir)).length, 0);
  const bad = await b.call("POST", "/auth/v1/recover", { body: { email: "geen adres" } });
  assertEquals([bad.status, bad.body.code], [400, "validation_failed"]);
  const none = await b.call("POST", "/auth/v1/recover", { body: {} });
  assertEquals(none.status, 400);

  const wanted = [
    ["https://mirelune.example/reset-wachtwoord.html", "https://mirelune.example/reset-wachtwoord.html#"],
    ["https://aanvaller.example/steel.html", `${b.url}/reset-wachtwoord.html#`],
    [`${b.url}/reset-wachtwoord.html`, `${b.url}/reset-wachtwoord.html#`],
  ];
  let lastFragment: URLSearchParams | undefined;
  for (const [redirect, expected] of wanted) {
    const before = await outbox(b.dir);
    const r = await b.call("POST", "/auth/v1/recover?redirect_to=" + encodeURIComponent(redirect), {
      body: { email: "Vergeten@example.nl" },
    });
    assertEquals([r.status, r.body], [200, {}]);
    const mails = await outbox(b.dir);
    assertEquals(mails.length, before.length + 1);
    const newest = mails.find((m) => !before.includes(m))!;
    assertMatches(newest, /nieuw wachtwoord/);
    const link = linkIn(newest);
    const res = await fetch(link, { redirect: "manual" });
    await res.body?.cancel();
    const location = res.headers.get("location")!;
    assert(location.startsWith(expected), `${redirect} → ${location}`);
    lastFragment = fragmentOf(location);
    assertEquals(lastFragment.get("type"), "recovery");
  }
  const token = lastFragment!.get("access_token")!;
  const same = await b.call("PUT", "/auth/v1/user", { token, body: { password: "oudwachtwoord" } });
  assertEquals([same.status, same.body.code], [422, "same_password"]);
  const short = await b.call("PUT", "/auth/v1/user", { token, body: { password: "kort" } });
  assertEquals([short.status, short.body.message], [422, "Password should be at least 6 characters."]);
  const put = await b.call("PUT", "/auth/v1/user", { token, body: { password: "nieuwwachtwoord" } });
  assertEquals([put.status, put.body.email], [200, "vergeten@example.nl"]);
  const oldPw = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "vergeten@example.nl", password: "oudwachtwoord" },
  });
  assertEquals(oldPw.body.code, "invalid_credentials");
  const newPw = await b.call("POST", "/auth/v1/token?grant_type=password", {
    body: { email: "vergeten@example.nl", password: "nieuwwachtwoord" },
  });
  assertEquals(newPw.status, 200);
  const noToken = await b.call("PUT", "/auth/v1/user", { token: "", body: { password: "nogeenkeer1" } });
  assertEquals(noToken.status, 401);
});

Deno.test("every interface checks the apikey; unknown routes answer 404", async () => {
  await using b = await testBackend();
  for (const path of ["/auth/v1/user", "/rest/v1/profiles", "/functions/v1/classify-photo", "/__test/stats"]) {
    const missing = await b.call("GET", path, { noApiKey: true });
    assertEquals([missing.status, missing.body.message], [401, "No API key found in request"], path);
    const wrong = await b.call("GET", path, { noApiKey: true, headers: { apikey: "sb_publishable_verkeerd" } });
    assertEquals([wrong.status, wrong.body.message], [401, "Invalid API key"], path);
  }
  assertEquals((await b.call("GET", "/auth/v1/nergens")).status, 404);
  assertEquals((await b.call("DELETE", "/auth/v1/signup")).status, 405);
  assertEquals((await b.call("GET", "/elders")).status, 404);
  // A foreign host name (DNS rebinding) is refused before anything else.
  const conn = await Deno.connect({ hostname: "127.0.0.1", port: b.port });
  await conn.write(new TextEncoder().encode(
    `GET /mirelune-config.js HTTP/1.1\r\nHost: aanvaller.example:${b.port}\r\nConnection: close\r\n\r\n`,
  ));
  const reply = await new Response(conn.readable).text();
  assertMatch(reply, /^HTTP\/1\.1 421 /);
  assert(!reply.includes(b.anonKey));
});

Deno.test("the reset and confirmation pages are served without a key", async () => {
  await using b = await testBackend();
  for (const page of ["/reset-wachtwoord.html", "/reset-wachtwoord.js", "/bevestigd.html", "/site.css"]) {
    const r = await fetch(`${b.url}${page}`);
    const text = await r.text();
    assertEquals(r.status, 200, page);
    assert(r.headers.get("content-security-policy")?.includes("frame-ancestors 'none'"));
    assert(text.length > 0);
  }
  const config = await (await fetch(`${b.url}/mirelune-config.js`)).text();
  assert(config.includes(b.url) && config.includes(b.anonKey));
});

Deno.test("the data folder keeps its secret and key, readable by the owner only", async () => {
  const dir = await Deno.makeTempDir();
  try {
    const { startLocalBackend } = await import("./server.ts");
    const first = await startLocalBackend({ dataDir: dir, log: () => {} });
    const key = first.anonKey;
    await first.close();
    assertMatches(key, /^sb_publishable_[A-Za-z0-9_-]{31}$/);
    assertEquals(key.length, 46);
    for (const f of ["jwt-secret", "publishable-key", "auth.sqlite"]) {
      assertEquals((await Deno.stat(`${dir}/${f}`)).mode! & 0o777, 0o600, f);
    }
    const second = await startLocalBackend({ dataDir: dir, log: () => {} });
    assertEquals(second.anonKey, key);
    await second.close();
  } finally {
    await Deno.remove(dir, { recursive: true });
  }
});

Deno.test("a repeated sign-up of an unconfirmed address takes nothing over and mails again", async () => {
  await using b = await testBackend({ confirmSignups: true });
  const first = await b.call("POST", "/auth/v1/signup", {
    body: { email: "eerst@example.nl", password: "eigen-geheim", data: { naam: "Eerste" } },
  });
  const second = await b.call("POST", "/auth/v1/signup", {
    body: { email: "EERST@example.nl", password: "kaper-geheim", data: { naam: "Kaper" } },
  });
  assertEquals([second.status, second.body.id, second.body.access_token], [200, first.body.id, undefined]);
  const mails = await outbox(b.dir);
  assertEquals(mails.length, 2, "the confirmation mail goes out again");
  // The first person confirms with a link: the account is still theirs alone.
  const confirmed = await fetch(linkIn(mails[0]), { redirect: "manual" });
  await confirmed.body?.cancel();
  assertEquals(confirmed.status, 303);
  const signIn = (password: string) =>
    b.call("POST", "/auth/v1/token?grant_type=password", { body: { email: "eerst@example.nl", password } });
  assertEquals((await signIn("kaper-geheim")).body.code, "invalid_credentials");
  const own = await signIn("eigen-geheim");
  assertEquals([own.status, own.body.user.user_metadata], [200, { naam: "Eerste" }]);
});

Deno.test("a repeated sign-up of a taken address answers only with the caller's own data", async () => {
  await using b = await testBackend({ confirmSignups: true });
  const signUp = (email: string, password: string, naam: string) =>
    b.call("POST", "/auth/v1/signup", { body: { email, password, data: { naam } } });
  // The owner: confirmed, signed in, sent a reset mail.
  await signUp("eigenaar@example.nl", "eigen-geheim", "Eigenaar");
  const confirm = await fetch(linkIn((await outbox(b.dir))[0]), { redirect: "manual" });
  await confirm.body?.cancel();
  await b.call("POST", "/auth/v1/recover", { body: { email: "eigenaar@example.nl" } });
  // And an address signed up but not yet confirmed.
  await signUp("nieuw@example.nl", "eerste-geheim", "Eerste");

  const fresh = await signUp("vreemd@example.nl", "kaper-geheim", "Kaper");
  for (const email of ["EIGENAAR@example.nl", "nieuw@example.nl"]) {
    const again = await signUp(email, "kaper-geheim", "Kaper");
    assertEquals(again.status, 200, email);
    // Nothing in it the caller did not send or could not see in a sign-up of their own.
    assertEquals(Object.keys(again.body).sort(), Object.keys(fresh.body).sort(), email);
    assertEquals(again.body.user_metadata, { naam: "Kaper" }, email);
    assertEquals(again.body.email, email.toLowerCase(), email);
    for (const key of ["email_confirmed_at", "confirmed_at", "last_sign_in_at", "recovery_sent_at"]) {
      assertEquals(again.body[key], undefined, `${email}: ${key}`);
    }
    assertEquals(JSON.stringify(again.body).includes("Eigenaar"), false, email);
    assertEquals(JSON.stringify(again.body).includes("Eerste"), false, email);
  }
});

Deno.test("reset mails are limited like sign-ins, and a newer link ends the older ones", async () => {
  await using b = await testBackend();
  await b.signUp("vergeet@example.nl", "oud-geheim");
  const recover = (email: string) => b.call("POST", "/auth/v1/recover", { body: { email } });
  // An unknown address is limited alike, so the answers do not tell which exist.
  const unknown = [];
  for (let i = 0; i < 4; i++) unknown.push((await recover("niemand@example.nl")).status);
  assertEquals(unknown, [200, 200, 200, 429]);
  // A flood of requests for one address: three mails, then one a minute.
  const answers = [];
  for (let i = 0; i < 200; i++) answers.push((await recover("vergeet@example.nl")).status);
  assertEquals(answers.filter((s) => s === 200).length, 3);
  assertEquals((await outbox(b.dir)).length, 3);
  const limited = await recover("VERGEET@example.nl");
  assertEquals([limited.status, limited.body.code, limited.body.message], [
    429,
    "over_email_send_rate_limit",
    "For security purposes, you can only request this after 60 seconds.",
  ]);
  b.clock.offsetMs = 61_000;
  assertEquals((await recover("vergeet@example.nl")).status, 200, "one more a minute later");

  // Only the newest link still sets a password.
  const links = (await outbox(b.dir)).map(linkIn);
  const newest = b.logs.filter((l) => l.includes("wachtwoordherstel")).at(-1)!;
  const open = async (link: string) => {
    const res = await fetch(link, { redirect: "manual" });
    await res.body?.cancel();
    return fragmentOf(res.headers.get("location")!);
  };
  for (const link of links.filter((l) => !newest.includes(l))) {
    assertEquals((await open(link)).get("error_code"), "otp_expired");
  }
  assertEquals((await open(links.find((l) => newest.includes(l))!)).get("type"), "recovery");

  // Per client, whatever the address.
  await using c = await testBackend({
    resetMailLimits: { perClient: { burst: 3, refillMs: 60_000 }, perAddress: { burst: 100, refillMs: 1 } },
  });
  const statuses = [];
  for (const email of ["a@example.nl", "b@example.nl", "c@example.nl", "d@example.nl"]) {
    statuses.push((await c.call("POST", "/auth/v1/recover", { body: { email } })).status);
  }
  assertEquals(statuses, [200, 200, 200, 429]);
});

Deno.test("sign-in attempts are limited per address and per client", async () => {
  await using b = await testBackend();
  await b.signUp("doel@example.nl", "juist-geheim");
  await b.signUp("ander@example.nl", "ander-geheim");
  const signIn = (email: string, password: string) =>
    b.call("POST", "/auth/v1/token?grant_type=password", { body: { email, password } });
  for (let i = 0; i < 10; i++) assertEquals((await signIn("doel@example.nl", `fout-${i}`)).status, 400);
  // The right password is refused too once the address has used its attempts.
  const limited = await signIn("DOEL@example.nl", "juist-geheim");
  assertEquals([limited.status, limited.body.code, limited.body.message], [429, "over_request_rate_limit", "Request rate limit reached"]);
  assertEquals(limited.headers.get("x-sb-error-code"), "over_request_rate_limit");
  // Another address from the same client is not held up by it.
  assertEquals((await signIn("ander@example.nl", "ander-geheim")).status, 200);
  b.clock.offsetMs = 31_000;
  assertEquals((await signIn("doel@example.nl", "juist-geheim")).status, 200, "one more after 30 s");
  assertEquals((await signIn("doel@example.nl", "juist-geheim")).status, 429);

  // Per client: sign-ups and sign-ins together, whatever the address.
  await using c = await testBackend({
    signInLimits: { perClient: { burst: 3, refillMs: 60_000 }, perAddress: { burst: 100, refillMs: 1 } },
  });
  const session = await c.signUp("een@example.nl");
  const answers = [];
  for (const email of ["twee@example.nl", "drie@example.nl", "een@example.nl"]) {
    answers.push((await c.call("POST", "/auth/v1/token?grant_type=password", { body: { email, password: "geheim123" } })).status);
  }
  assertEquals(answers, [400, 400, 429]);
  assertEquals((await c.call("POST", "/auth/v1/signup", { body: { email: "vier@example.nl", password: "geheim123" } })).status, 429);
  // Refreshing a session is not a sign-in attempt.
  const refreshed = await c.call("POST", "/auth/v1/token?grant_type=refresh_token", {
    body: { refresh_token: session.refresh_token },
  });
  assertEquals(refreshed.status, 200);
});

Deno.test("the access token of an ended session is refused by every interface", async () => {
  await using b = await testBackend({
    provider: () => Promise.resolve({ ok: true, output: "Categorie: Natuur | Naam: x", tokens_used: 1 }),
  });
  const s = await b.signUp("einde@example.nl");
  const uses = (token: string) =>
    Promise.all([
      b.call("GET", "/auth/v1/user", { token }).then((r) => [r.status, r.body.code]),
      b.call("GET", `/rest/v1/profiles?select=naam&id=eq.${s.user.id}`, { token }).then((r) => [r.status, r.body.code]),
      b.call("POST", "/functions/v1/classify-photo", {
        token,
        body: { image_base64: "AAAA", media_type: "image/jpeg", prompt_text: "p" },
      }).then((r) => [r.status, r.body.code ?? r.body.reason]),
    ]);
  assertEquals(await uses(s.access_token), [[200, undefined], [200, undefined], [200, undefined]]);
  const ended = [[403, "session_not_found"], [401, "PGRST301"], [401, 401]];
  // Ended by the reuse of a refresh token (taken as stolen)…
  const refresh = (t: string) => b.call("POST", "/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: t } });
  assertEquals((await refresh(s.refresh_token)).status, 200);
  assertEquals((await refresh(s.refresh_token)).body.code, "refresh_token_already_used");
  assertEquals(await uses(s.access_token), ended);
  // …and by signing out elsewhere.
  const other = await b.call("POST", "/auth/v1/token?grant_type=password", { body: { email: "einde@example.nl", password: "geheim123" } });
  const here = await b.call("POST", "/auth/v1/token?grant_type=password", { body: { email: "einde@example.nl", password: "geheim123" } });
  assertEquals((await b.call("POST", "/auth/v1/logout?scope=others", { token: here.body.access_token })).status, 204);
  assertEquals(await uses(other.body.access_token), ended);
  assertEquals((await uses(here.body.access_token))[1], [200, undefined]);
});
