// classify-photo: checks the caller, validates the photo and the instruction text, and asks a
// vision model (or the offline stand-in) for "Categorie: X | Naam: Y".
import { Buffer } from "node:buffer";
import { offlineProvider } from "./offline.ts";
import type { Provider } from "./provider.ts";
import { readStreamLimited } from "./stream.ts";
import { visionProvider } from "./vision.ts";

export const MEDIA_TYPES = ["image/jpeg", "image/png", "image/webp", "image/bmp"];
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
export const MAX_PROMPT_CHARS = 4000;
// Room for the Base64 image, a prompt written entirely as \uXXXX escapes, and the JSON around them.
const BODY_LIMIT = Math.ceil(MAX_IMAGE_BYTES / 3) * 4 + MAX_PROMPT_CHARS * 12 + 4096;
const AUTH_CHECK_TIMEOUT_MS = 10_000;

export interface HandlerDeps {
  supabaseUrl?: string;
  // The key the function shows Auth; by default the platform's publishable key, else the legacy one.
  anonKey?: string;
  // How the model is asked; by default from VISION_API_URL etc., or the offline classifier.
  provider?: Provider;
  env?: (name: string) => string | undefined;
  fetch?: typeof fetch;
  log?: (line: string) => void;
}

function reply(status: number, body: Record<string, unknown>): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json; charset=utf-8" },
  });
}

const refuse = (error: string) => reply(401, { ok: false, reason: "unauthorized", error });
const badRequest = (error: string) => reply(400, { ok: false, reason: "bad_request", error });

export function providerFromEnv(
  env: (name: string) => string | undefined,
  log: (line: string) => void = () => {},
): Provider {
  const url = env("VISION_API_URL")?.trim();
  if (!url) {
    log("VISION_API_URL is not set: answering from the offline colour classifier, which is no AI");
    return offlineProvider();
  }
  return visionProvider({ url, apiKey: env("VISION_API_KEY")?.trim(), model: env("VISION_MODEL")?.trim() ?? "", log });
}

async function readLimited(req: Request, limit: number): Promise<string | undefined> {
  const bytes = await readStreamLimited(req.body, limit);
  return bytes === undefined ? undefined : new TextDecoder().decode(bytes);
}

// The platform's key for calls into the project: the publishable key it provides today (a JSON
// object of named keys), or the legacy anon key of older projects.
export function platformKey(env: (name: string) => string | undefined): string {
  const named = env("SUPABASE_PUBLISHABLE_KEYS")?.trim();
  if (named) {
    try {
      const keys = JSON.parse(named);
      if (typeof keys === "string" && keys !== "") return keys;
      if (keys && typeof keys === "object") {
        const values = Object.values(keys as Record<string, unknown>).filter((v): v is string => typeof v === "string" && v !== "");
        const preferred = (keys as Record<string, unknown>).default;
        if (typeof preferred === "string" && preferred !== "") return preferred;
        if (values.length > 0) return values[0];
      }
    } catch {
      // A single bare key rather than the JSON object.
      if (!/[\s{}"]/.test(named)) return named;
    }
  }
  return env("SUPABASE_PUBLISHABLE_KEY")?.trim() || env("SUPABASE_ANON_KEY")?.trim() || "";
}

// Auth's answer 401 means the key was refused (the gateway's "Invalid API key"), unless Auth
// itself names a token fault.
const TOKEN_CODES = new Set(["bad_jwt", "no_authorization", "session_not_found", "user_not_found", "session_expired"]);

function authCodeOf(text: string): string {
  try {
    const v = JSON.parse(text);
    const code = typeof v?.code === "string" ? v.code : v?.error_code;
    return typeof code === "string" ? code : "";
  } catch {
    return "";
  }
}

function decodedLength(b64: string): number {
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

export function createHandler(deps: HandlerDeps = {}): (req: Request) => Promise<Response> {
  const env = deps.env ?? ((name: string) => Deno.env.get(name));
  const log = deps.log ?? ((line: string) => console.error(line));
  const doFetch = deps.fetch ?? fetch;
  const supabaseUrl = (deps.supabaseUrl ?? env("SUPABASE_URL") ?? "").replace(/\/+$/, "");
  const serverKey = deps.anonKey ?? platformKey(env);
  const provider = deps.provider ?? providerFromEnv(env, log);

  const unavailable = () =>
    reply(502, { ok: false, reason: "auth_unavailable", error: "de aanmelding kon niet worden gecontroleerd" });

  // The gateway does not prove a user: ask Auth whether the token belongs to one. The server's
  // own key goes first; the caller's key (which the gateway let in) stands in when there is none
  // or Auth refuses it.
  async function checkCaller(req: Request): Promise<Response | undefined> {
    const m = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.get("authorization") ?? "");
    if (!m) return refuse("geen toegangstoken meegestuurd; log opnieuw in");
    const callerKey = req.headers.get("apikey")?.trim() ?? "";
    const keys = [...new Set([serverKey, callerKey].filter((k) => k !== ""))];
    if (keys.length === 0) {
      log("token check impossible: no SUPABASE_PUBLISHABLE_KEYS or SUPABASE_ANON_KEY, and the caller sent no apikey");
      return unavailable();
    }
    for (const [i, key] of keys.entries()) {
      const which = key === serverKey ? "the function's key" : "the caller's apikey";
      let res: Response;
      let text = "";
      try {
        res = await doFetch(`${supabaseUrl}/auth/v1/user`, {
          headers: { apikey: key, authorization: `Bearer ${m[1]}` },
          signal: AbortSignal.timeout(AUTH_CHECK_TIMEOUT_MS),
        });
        if (res.status === 401) {
          text = new TextDecoder().decode(await readStreamLimited(res.body, 4096) ?? new Uint8Array());
        } else {
          await res.body?.cancel();
        }
      } catch (e) {
        log(`token check failed: ${(e as Error).name}`);
        return unavailable();
      }
      if (res.status === 200) return undefined;
      if (res.status === 403 || res.status === 404 || (res.status === 401 && TOKEN_CODES.has(authCodeOf(text)))) {
        return refuse("het toegangstoken is ongeldig of verlopen; log opnieuw in");
      }
      if (res.status === 401) {
        // Not the caller's fault: the project refuses the key this function shows it.
        log(`token check: Auth refused ${which} (HTTP 401${text ? ": " + text.slice(0, 200) : ""})`);
        if (i + 1 < keys.length) continue;
        return unavailable();
      }
      log(`token check answered HTTP ${res.status}`);
      return unavailable();
    }
    return unavailable();
  }

  async function handle(req: Request): Promise<Response> {
    const receivedAt = performance.now();
    if (req.method !== "POST") return reply(405, { ok: false, reason: "bad_request", error: "alleen POST is toegestaan" });
    const refusal = await checkCaller(req);
    if (refusal) return refusal;

    const text = await readLimited(req, BODY_LIMIT);
    if (text === undefined) return badRequest("de aanvraag is te groot (de afbeelding mag hoogstens 10 MB zijn)");
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      return badRequest("de aanvraag is geen geldige JSON");
    }
    if (typeof body !== "object" || body === null || Array.isArray(body)) {
      return badRequest("de aanvraag moet een JSON-object zijn");
    }
    const fields = body as Record<string, unknown>;
    for (const name of ["image_base64", "media_type", "prompt_text"]) {
      if (!(name in fields) || fields[name] === null) return badRequest(`veld ontbreekt: ${name}`);
      if (typeof fields[name] !== "string") return badRequest(`veld ${name} moet tekst zijn`);
    }
    const imageBase64 = fields.image_base64 as string;
    const mediaType = fields.media_type as string;
    const prompt = fields.prompt_text as string;
    if (!MEDIA_TYPES.includes(mediaType)) {
      return badRequest(`mediatype niet ondersteund: ${mediaType.slice(0, 60)} (toegestaan: ${MEDIA_TYPES.join(", ")})`);
    }
    if (imageBase64 === "") return badRequest("de afbeelding is leeg");
    if (imageBase64.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(imageBase64)) {
      return badRequest("image_base64 is geen geldige Base64-tekst");
    }
    if (decodedLength(imageBase64) > MAX_IMAGE_BYTES) return badRequest("de afbeelding is groter dan 10 MB");
    if (prompt.trim() === "") return badRequest("prompt_text is leeg");
    if ([...prompt].length > MAX_PROMPT_CHARS) return badRequest(`prompt_text is langer dan ${MAX_PROMPT_CHARS} tekens`);
    const image = new Uint8Array(Buffer.from(imageBase64, "base64"));

    const answer = await provider({ image, imageBase64, mediaType, prompt, receivedAt });
    if (answer.ok) {
      const { output, tokens_used, confidence } = answer;
      return reply(200, { ok: true, output, tokens_used, ...(confidence === undefined ? {} : { confidence }) });
    }
    log(`classification failed: ${answer.reason} (${answer.error})`);
    return reply(answer.status ?? 200, { ok: false, reason: answer.reason, error: answer.error });
  }

  return async (req: Request) => {
    try {
      return await handle(req);
    } catch (e) {
      log(`unexpected failure: ${(e as Error)?.name ?? "error"}`);
      return reply(500, { ok: false, reason: "internal_error", error: "onverwachte fout in de functie" });
    }
  };
}
