// scripts/local-backend as the C++ tests and the run command use it.
import { assert, assertEquals } from "./test_util.ts";

const SCRIPT = new URL("../../scripts/local-backend", import.meta.url).pathname;

async function readLines(stream: ReadableStream<Uint8Array>, count: number, timeoutMs: number) {
  const reader = stream.pipeThrough(new TextDecoderStream()).getReader();
  let text = "";
  const deadline = Date.now() + timeoutMs;
  while (text.split("\n").length <= count) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`timed out; got ${JSON.stringify(text)}`);
    const chunk = await Promise.race([
      reader.read(),
      new Promise<never>((_, rej) => setTimeout(() => rej(new Error(`timed out; got ${JSON.stringify(text)}`)), left)),
    ]);
    if (chunk.done) break;
    text += chunk.value;
  }
  return { lines: text.split("\n"), rest: reader };
}

function start(args: string[], env: Record<string, string> = {}) {
  return new Deno.Command(SCRIPT, { args, stdout: "piped", stderr: "piped", env }).spawn();
}

Deno.test("scripts/local-backend prints exactly the two lines, serves, and stops on SIGTERM", async () => {
  const dir = await Deno.makeTempDir();
  const table = `${dir}/script.json`;
  await Deno.writeTextFile(table, JSON.stringify({ default: { output: "Categorie: Feest | Naam: taart", tokens_used: 3 } }));
  const child = start(["--port", "0", "--data", `${dir}/data`, "--confirm-signups", "--scripted", table, "--latency", "10"]);
  const stderr = child.stderr.pipeThrough(new TextDecoderStream()).getReader();
  const errText: string[] = [];
  (async () => {
    for (;;) {
      const c = await stderr.read();
      if (c.done) break;
      errText.push(c.value);
    }
  })();
  try {
    const { lines, rest } = await readLines(child.stdout, 2, 20_000);
    assertEquals(lines.length, 3);
    assertEquals(lines[2], "");
    const [url, key] = lines;
    assert(/^MIRELUNE_SUPABASE_URL=http:\/\/127\.0\.0\.1:\d+$/.test(url), url);
    assert(/^MIRELUNE_SUPABASE_ANON_KEY=sb_publishable_\S{31}$/.test(key), key);
    const base = url.split("=")[1];
    const anon = key.split("=")[1];
    const r = await fetch(`${base}/auth/v1/signup`, {
      method: "POST",
      headers: { apikey: anon, authorization: `Bearer ${anon}`, "content-type": "application/json" },
      body: JSON.stringify({ email: "cli@example.nl", password: "geheim123" }),
    });
    const user = await r.json();
    assertEquals(r.status, 200);
    assertEquals(user.access_token, undefined, "--confirm-signups took effect");

    child.kill("SIGTERM");
    const status = await child.status;
    assertEquals(status.code, 0);
    const more = await rest.read();
    assert(more.done || more.value === "", "nothing else on standard output");
    assert(errText.join("").includes("/auth/v1/verify?token="), "the confirmation link went to standard error");
  } finally {
    try {
      child.kill("SIGKILL");
    } catch { /* already gone */ }
    await child.status;
    await Deno.remove(dir, { recursive: true });
  }
});

Deno.test("scripts/local-backend refuses bad arguments and a bad table", async () => {
  const dir = await Deno.makeTempDir();
  await Deno.writeTextFile(`${dir}/bad.json`, JSON.stringify({ default: { tokens_used: 1 } }));
  try {
    for (
      const args of [
        ["--port", "abc"],
        ["--onbekend"],
        ["--scripted", `${dir}/bad.json`],
        ["--scripted", `${dir}/none.json`],
        ["--classifier", "kleur"],
        ["--token-lifetime", "0"],
      ]
    ) {
      const out = await new Deno.Command(SCRIPT, { args: [...args, "--data", `${dir}/d`], stdout: "piped", stderr: "piped" })
        .output();
      assertEquals(out.code, 2, args.join(" "));
      assertEquals(out.stdout.length, 0);
      assert(new TextDecoder().decode(out.stderr).includes("local-backend:"));
    }
  } finally {
    await Deno.remove(dir, { recursive: true });
  }
});

Deno.test("without a model it answers from the recogniser, and with --classifier colour from the colours", async () => {
  const dir = await Deno.makeTempDir();
  try {
    const photo = `${dir}/voetballer.jpg`;
    const made = await new Deno.Command("/usr/bin/convert", {
      args: ["/usr/share/doc/opencv-doc/examples/data/messi5.jpg", "-strip", photo],
    }).output();
    assert(made.success, "convert made the photo (scripts/setup installs opencv-doc)");
    const image_base64 = btoa(String.fromCharCode(...await Deno.readFile(photo)));
    const outputs: string[] = [];
    for (const extra of [[], ["--classifier", "colour"]]) {
      const child = start(["--port", "0", "--data", `${dir}/data`, ...extra], { MIRELUNE_RECOGNISER_WORKERS: "1" });
      child.stderr.cancel();
      try {
        const { lines } = await readLines(child.stdout, 2, 60_000);
        const base = lines[0].split("=")[1];
        const anon = lines[1].split("=")[1];
        const signUp = await fetch(`${base}/auth/v1/signup`, {
          method: "POST",
          headers: { apikey: anon, "content-type": "application/json" },
          body: JSON.stringify({ email: `cli${outputs.length}@example.nl`, password: "geheim123" }),
        });
        const { access_token } = await signUp.json();
        const r = await fetch(`${base}/functions/v1/classify-photo`, {
          method: "POST",
          headers: { apikey: anon, authorization: `Bearer ${access_token}`, "content-type": "application/json" },
          body: JSON.stringify({
            image_base64,
            media_type: "image/jpeg",
            prompt_text: "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].\nNaam?",
          }),
        });
        outputs.push((await r.json()).output);
      } finally {
        child.kill("SIGTERM");
        await child.status;
      }
    }
    assert(/^Categorie: Familie \| Naam: persoon/.test(outputs[0]), outputs[0]);
    assert(/\| Naam: [a-z]+_[a-z]+_(bij|in)_[a-z_]+$/.test(outputs[1]), outputs[1]);
  } finally {
    await Deno.remove(dir, { recursive: true });
  }
});
