// The official client in Chromium, on a page of another origin than the local backend: the
// origin listed in MIRELUNE_LOCAL_REDIRECTS gets through the preflights and reads the answers
// (error codes, counts), an unlisted origin is stopped by the browser.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const root = path.resolve(__dirname, "../..");
const { chromium } = require(path.join(root, "node_modules/playwright-core"));

const CLIENT = fs.readFileSync(path.join(root, "node_modules/@supabase/supabase-js/dist/umd/supabase.js"));
const PAGE = `<!doctype html><meta charset="utf-8"><script src="/supabase.js"></script>
<script>
window.run = async (url, key) => {
  const c = supabase.createClient(url, key, { auth: { persistSession: false, autoRefreshToken: false } });
  const wrong = await c.auth.signInWithPassword({ email: "web@example.nl", password: "verkeerd1" });
  const right = await c.auth.signInWithPassword({ email: "web@example.nl", password: "geheim123" });
  const head = await c.from("profiles").select("*", { count: "exact", head: true });
  return {
    wrong: wrong.error ? [wrong.error.status, wrong.error.code] : null,
    signedIn: Boolean(right.data.session),
    rightError: right.error ? String(right.error.message) : null,
    count: head.count,
    headError: head.error ? String(head.error.message) : null,
  };
};
</script>`;

// A static site on a port of its own, so its origin differs from the backend's.
function site() {
  const server = http.createServer((req, res) => {
    if (req.url === "/supabase.js") return res.end(CLIENT);
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.end(PAGE);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function startBackend(dataDir, allowed) {
  const child = spawn(path.join(root, "scripts/local-backend"), ["--port", "0", "--data", dataDir], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, MIRELUNE_LOCAL_REDIRECTS: allowed },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("backend did not start: " + stderr)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const url = /MIRELUNE_SUPABASE_URL=(\S+)/.exec(out);
      const key = /MIRELUNE_SUPABASE_ANON_KEY=(\S+)/.exec(out);
      if (url && key) {
        clearTimeout(timer);
        resolve({ child, url: url[1], key: key[1] });
      }
    });
    child.on("exit", (code) => reject(new Error(`backend ended (${code}): ${stderr}`)));
  });
}

test("a page on an allowed origin uses the official client; another origin is refused", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mirelune-cors-"));
  const allowed = await site();
  const other = await site();
  const allowedUrl = `http://127.0.0.1:${allowed.address().port}`;
  const b = await startBackend(path.join(dir, "data"), `${allowedUrl}/account/`);
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    const signup = await fetch(b.url + "/auth/v1/signup", {
      method: "POST",
      headers: { apikey: b.key, "content-type": "application/json" },
      body: JSON.stringify({ email: "web@example.nl", password: "geheim123" }),
    });
    assert.equal(signup.status, 200);

    const page = await browser.newPage();
    await page.goto(allowedUrl + "/account/");
    assert.deepEqual(await page.evaluate(([u, k]) => window.run(u, k), [b.url, b.key]), {
      wrong: [400, "invalid_credentials"],
      signedIn: true,
      rightError: null,
      count: 1, // the signed-in user's own row, through the session the client keeps
      headError: null,
    });

    const elsewhere = await browser.newPage();
    await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
    const refused = await elsewhere.evaluate(([u, k]) => window.run(u, k), [b.url, b.key]);
    assert.equal(refused.signedIn, false);
    assert.match(refused.rightError, /fetch/i, "the browser blocks the call");
  } finally {
    await browser.close();
    b.child.kill("SIGTERM");
    allowed.close();
    other.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
