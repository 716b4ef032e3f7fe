// Command line of the local backend; scripts/local-backend runs it.
// Standard output carries only the two contract lines; everything else goes to standard error.
import { startLocalBackend } from "./server.ts";
import { loadScriptTable, scriptedProvider, withLatency } from "./scripted.ts";
import { providerFromEnv } from "../supabase/functions/classify-photo/handler.ts";
import { type Recogniser, startRecogniser } from "../supabase/functions/classify-photo/recogniser/pool.ts";

const USAGE =
  "usage: local-backend [--port N] [--data DIR] [--confirm-signups] [--scripted FILE] [--latency MS] [--classifier recogniser|colour] [--token-lifetime SECONDS]";

interface Args {
  port: number;
  data: string;
  confirmSignups: boolean;
  scripted?: string;
  latency: number;
  classifier: "recogniser" | "colour";
  tokenLifetime?: number;
}

function fail(message: string): never {
  console.error(`local-backend: ${message}`);
  console.error(USAGE);
  Deno.exit(2);
}

function defaultDataDir(): string {
  const xdg = Deno.env.get("XDG_DATA_HOME");
  const home = Deno.env.get("HOME");
  if (xdg) return `${xdg}/mirelune/backend`;
  if (home) return `${home}/.local/share/mirelune/backend`;
  fail("no --data folder given and no HOME to place one in");
}

function wholeNumber(flag: string, v: string | undefined, max: number, min = 0): number {
  if (v === undefined || !/^\d+$/.test(v) || Number(v) > max || Number(v) < min) {
    fail(`${flag} needs a whole number from ${min} to ${max}`);
  }
  return Number(v);
}

function parseArgs(argv: string[]): Args {
  const args: Args = { port: 0, data: "", confirmSignups: false, latency: 0, classifier: "recogniser" };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].startsWith("--") && argv[i].includes("=")
      ? [argv[i].slice(0, argv[i].indexOf("=")), argv[i].slice(argv[i].indexOf("=") + 1)]
      : [argv[i], undefined];
    const value = () => inline ?? argv[++i];
    switch (flag) {
      case "--port":
        args.port = wholeNumber("--port", value(), 65535);
        break;
      case "--data": {
        const v = value();
        if (!v) fail("--data needs a folder");
        args.data = v;
        break;
      }
      case "--confirm-signups":
        args.confirmSignups = true;
        break;
      case "--scripted": {
        const v = value();
        if (!v) fail("--scripted needs a file");
        args.scripted = v;
        break;
      }
      case "--latency":
        args.latency = wholeNumber("--latency", value(), 600_000);
        break;
      case "--classifier": {
        const v = value();
        if (v !== "recogniser" && v !== "colour") fail("--classifier needs recogniser or colour");
        args.classifier = v;
        break;
      }
      case "--token-lifetime":
        args.tokenLifetime = wholeNumber("--token-lifetime", value(), 86_400, 1);
        break;
      case "-h":
      case "--help":
        console.error(USAGE);
        Deno.exit(0);
        break;
      default:
        fail(`unknown argument: ${argv[i]}`);
    }
  }
  if (args.data === "") args.data = defaultDataDir();
  return args;
}

const args = parseArgs(Deno.args);
// Whoever started us may have closed standard error; a message lost is no reason to stop serving.
const log = (line: string) => {
  try {
    console.error(`local-backend: ${line}`);
  } catch { /* nowhere to write */ }
};

let provider;
let recogniser: Recogniser | undefined;
if (args.scripted) {
  try {
    provider = scriptedProvider(await loadScriptTable(args.scripted), args.latency > 0 ? args.latency : undefined);
  } catch (e) {
    fail(`scripted table: ${(e as Error).message}`);
  }
} else if (!Deno.env.get("VISION_API_URL")?.trim() && args.classifier === "recogniser") {
  const workers = Deno.env.get("MIRELUNE_RECOGNISER_WORKERS");
  if (workers !== undefined && !/^[1-9]\d?$/.test(workers)) fail("MIRELUNE_RECOGNISER_WORKERS needs a whole number from 1 to 99");
  try {
    recogniser = await startRecogniser({
      maxWorkers: workers === undefined ? undefined : Number(workers),
      log: (l) => log(`classify-photo: ${l}`),
    });
  } catch (e) {
    log(`cannot start: ${(e as Error).message} (--classifier colour answers from the colours alone)`);
    Deno.exit(1);
  }
  provider = withLatency(recogniser.provider, args.latency);
} else {
  provider = withLatency(providerFromEnv((n) => Deno.env.get(n), (l) => log(`classify-photo: ${l}`)), args.latency);
}

let backend;
try {
  backend = await startLocalBackend({
    dataDir: args.data,
    port: args.port,
    confirmSignups: args.confirmSignups,
    accessTokenSeconds: args.tokenLifetime,
    provider,
    redirectAllow: (Deno.env.get("MIRELUNE_LOCAL_REDIRECTS") ?? "").split(",").map((s) => s.trim()).filter(Boolean),
    log,
  });
} catch (e) {
  log(`cannot start: ${(e as Error).message}`);
  Deno.exit(1);
}

// Announce only once a request has gone all the way through.
const probe = await fetch(`${backend.url}/auth/v1/health`, { headers: { apikey: backend.anonKey } });
await probe.body?.cancel();
if (probe.status !== 200) {
  log(`self-check failed with HTTP ${probe.status}`);
  Deno.exit(1);
}
const lines = `MIRELUNE_SUPABASE_URL=${backend.url}\nMIRELUNE_SUPABASE_ANON_KEY=${backend.anonKey}\n`;
const bytes = new TextEncoder().encode(lines);
for (let at = 0; at < bytes.length;) at += Deno.stdout.writeSync(bytes.subarray(at));
log(
  `ready on ${backend.url} (data in ${args.data}; sign-ups ${
    args.confirmSignups ? "need confirmation" : "are confirmed at once"
  }; access tokens last ${args.tokenLifetime ?? 3600} s; classify-photo: ${
    args.scripted
      ? `scripted from ${args.scripted}`
      : Deno.env.get("VISION_API_URL")
      ? "vision model"
      : recogniser
      ? "offline recogniser"
      : "offline colour classifier (no AI)"
  })`,
);

let stopping = false;
async function stop(signal: string) {
  if (stopping) return;
  stopping = true;
  log(`${signal}: stopping`);
  try {
    // Requests still running get a moment to finish; a slow model call does not hold the stop.
    await Promise.race([backend!.close(), new Promise((r) => setTimeout(r, 3000))]);
    recogniser?.close();
  } finally {
    Deno.exit(0);
  }
}
Deno.addSignalListener("SIGTERM", () => stop("SIGTERM"));
Deno.addSignalListener("SIGINT", () => stop("SIGINT"));
