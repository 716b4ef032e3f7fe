// The password-reset page in Chromium: the recovery link from the outbox leads to it, and the new
// password it sets is the one that signs in afterwards.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const root = path.resolve(__dirname, "../..");
const { chromium } = require(path.join(root, "node_modules/playwright-core"));

function startBackend(dataDir) {
  const child = spawn(path.join(root, "scripts/local-backend"), ["--port", "0", "--data", dataDir], {
    stdio: ["ignore", "pipe", "pipe"],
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
        resolve({ child, url: url[1], key: key[1], stderr: () => stderr });
      }
    });
    child.on("exit", (code) => reject(new Error(`backend ended (${code}): ${stderr}`)));
  });
}

async function api(b, method, p, body) {
  const res = await fetch(b.url + p, {
    method,
    headers: { apikey: b.key, authorization: "Bearer " + b.key, "content-type": "application/json" },
    body: body && JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

test("a recovery link opens the reset page, which sets the new password", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mirelune-reset-"));
  const b = await startBackend(path.join(dir, "data"));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    assert.equal((await api(b, "POST", "/auth/v1/signup", { email: "reset@example.nl", password: "oudgeheim" })).status, 200);
    const redirect = encodeURIComponent(b.url + "/reset-wachtwoord.html");
    assert.equal((await api(b, "POST", "/auth/v1/recover?redirect_to=" + redirect, { email: "reset@example.nl" })).status, 200);
    const outbox = path.join(dir, "data", "outbox");
    const mail = fs.readFileSync(path.join(outbox, fs.readdirSync(outbox)[0]), "utf8");
    const link = /http:\/\/127\.0\.0\.1:\d+\/auth\/v1\/verify\?\S+/.exec(mail)[0];

    const page = await browser.newPage();
    await page.goto(link);
    assert.equal(page.url(), b.url + "/reset-wachtwoord.html", "the fragment with the session is gone from the address");
    // The page in both themes and both window sizes, with axe finding nothing serious.
    const { lookAt } = await import("../e2e/support/look.mjs");
    await page.waitForSelector("#formulier:not([hidden])");
    await lookAt(page, "e-reset-page");
    await page.fill("#wachtwoord", "nieuw1");
    await page.fill("#herhaling", "anders1");
    await page.click("#opslaan");
    assert.equal(await page.textContent("#melding"), "De twee wachtwoorden komen niet overeen.");
    await page.fill("#wachtwoord", "oudgeheim");
    await page.fill("#herhaling", "oudgeheim");
    await page.click("#opslaan");
    await page.waitForSelector("#melding.fout:has-text('ander wachtwoord')");
    await page.fill("#wachtwoord", "nieuwgeheim");
    await page.fill("#herhaling", "nieuwgeheim");
    await page.click("#opslaan");
    await page.waitForSelector("#melding.gelukt");
    await lookAt(page, "e-reset-done");

    const oldPw = await api(b, "POST", "/auth/v1/token?grant_type=password", { email: "reset@example.nl", password: "oudgeheim" });
    assert.equal(oldPw.status, 400);
    const newPw = await api(b, "POST", "/auth/v1/token?grant_type=password", { email: "reset@example.nl", password: "nieuwgeheim" });
    assert.equal(newPw.status, 200);

    // The same link a second time: the page says it no longer works.
    const again = await browser.newPage();
    await again.goto(link);
    await again.waitForSelector("#melding.fout");
    assert.match(await again.textContent("#melding"), /ongeldig of verlopen/);
    assert.equal(await again.isVisible("#formulier"), false);
  } finally {
    await browser.close();
    b.child.kill("SIGTERM");
    await new Promise((r) => b.child.once("exit", r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
