// Photos per second and peak memory of the local backend's classify-photo with the recogniser,
// at 1, 2 and 4 requests in parallel, each level on a fresh backend, interleaved with the colour
// classifier as the reference. bench/recogniser.sh runs it.
//   deno run -A bench/recogniser_throughput.ts PHOTO_DIR [--photos N] [--rounds R] [--cores C] [--levels 1,2,4]
import { Buffer } from "node:buffer";

const here = new URL("..", import.meta.url).pathname;
const args = [...Deno.args];
const dir = args.shift();
if (!dir) throw new Error("usage: recogniser_throughput.ts PHOTO_DIR [--photos N] [--rounds R] [--cores C] [--levels 1,2,4]");
const opt = (name: string, dflt: number) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const perLevel = opt("--photos", 40);
const rounds = opt("--rounds", 2);
const cores = opt("--cores", 0);
const li = args.indexOf("--levels");
const levels = li >= 0 ? args[li + 1].split(",").map(Number) : [1, 2, 4];

const photos: Uint8Array[] = [];
for await (const e of Deno.readDir(dir)) if (e.name.endsWith(".jpg")) photos.push(await Deno.readFile(`${dir}/${e.name}`));
if (photos.length === 0) throw new Error(`no .jpg photos in ${dir}`);
const prompt = "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].\nBedenk een naam.";
const bodies = photos.map((p) =>
  JSON.stringify({ image_base64: Buffer.from(p).toString("base64"), media_type: "image/jpeg", prompt_text: prompt })
);

function kib(pid: number, field: string): number {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(Deno.readTextFileSync(`/proc/${pid}/status`));
  return m ? Number(m[1]) : 0;
}

// The first C of the cores this benchmark may use itself, so that it can be kept off some.
function ownCores(): number[] {
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(Deno.readTextFileSync("/proc/self/status"))![1];
  return list.split(",").flatMap((r) => {
    const [a, b] = r.split("-").map(Number);
    return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
  });
}

async function backend(classifier: string) {
  const data = await Deno.makeTempDir({ prefix: "mirelune-bench-" });
  const cmd = cores > 0 ? "taskset" : `${here}scripts/local-backend`;
  const pre = cores > 0 ? ["-c", ownCores().slice(0, cores).join(","), `${here}scripts/local-backend`] : [];
  const child = new Deno.Command(cmd, {
    args: [...pre, "--port", "0", "--data", data, "--classifier", classifier],
    stdout: "piped",
    stderr: "null",
  }).spawn();
  const reader = child.stdout.pipeThrough(new TextDecoderStream()).getReader();
  let text = "";
  while (!text.includes("MIRELUNE_SUPABASE_ANON_KEY=") || !text.endsWith("\n")) {
    const { value, done } = await reader.read();
    if (done) throw new Error("the local backend stopped before it was ready");
    text += value;
  }
  const url = /MIRELUNE_SUPABASE_URL=(\S+)/.exec(text)![1];
  const key = /MIRELUNE_SUPABASE_ANON_KEY=(\S+)/.exec(text)![1];
  const signup = await fetch(`${url}/auth/v1/signup`, {
    method: "POST",
    headers: { apikey: key, "content-type": "application/json" },
    body: JSON.stringify({ email: "bench@example.org", password: "geheim-wachtwoord-1" }),
  });
  const token = (await signup.json()).access_token as string;
  // taskset execs the script, which execs deno: the child's pid is the backend's.
  const pid = child.pid;
  return {
    pid,
    async classify(i: number) {
      const r = await fetch(`${url}/functions/v1/classify-photo`, {
        method: "POST",
        headers: { apikey: key, authorization: `Bearer ${token}`, "content-type": "application/json" },
        body: bodies[i % bodies.length],
      });
      const j = await r.json();
      if (!j.ok) throw new Error(JSON.stringify(j));
    },
    async stop() {
      child.kill("SIGTERM");
      await child.status;
      await Deno.remove(data, { recursive: true });
    },
  };
}

async function level(classifier: string, parallel: number) {
  const b = await backend(classifier);
  const startRss = kib(b.pid, "VmRSS");
  // One photo per lane first, so that every worker the pool grows to is warm before timing.
  await Promise.all(Array.from({ length: parallel }, (_, i) => b.classify(i)));
  await Promise.all(Array.from({ length: parallel }, (_, i) => b.classify(i + parallel)));
  let next = 0;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < perLevel) await b.classify(next++);
  }));
  const secs = (performance.now() - t0) / 1000;
  const result = { perSecond: perLevel / secs, startMiB: startRss / 1024, peakMiB: kib(b.pid, "VmHWM") / 1024 };
  await b.stop();
  return result;
}

const fmt = (n: number) => n.toFixed(1).padStart(7);
console.log(
  `${photos.length} photos cycled, ${perLevel} timed a level, ${rounds} rounds${cores ? `, ${cores} cores` : ""}`,
);
console.log("parallel  classifier   photos/s  RSS at start MiB  peak RSS MiB");
for (const parallel of levels) {
  for (let r = 0; r < rounds; r++) {
    for (const classifier of ["recogniser", "colour"]) {
      const m = await level(classifier, parallel);
      console.log(
        `${String(parallel).padStart(8)}  ${classifier.padEnd(11)} ${fmt(m.perSecond)}  ${fmt(m.startMiB)}           ${
          fmt(m.peakMiB)
        }`,
      );
    }
  }
}
