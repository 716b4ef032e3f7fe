// A vision model behind an OpenAI-compatible chat-completions interface (OpenAI, Ollama,
// llama.cpp server, vLLM...), with bounded retries that fit inside the caller's 120 s.
import type { Provider, ProviderAnswer } from "./handler.ts";
import { readStreamLimited } from "./stream.ts";

export const MAX_OUTPUT_CHARS = 2000;
const MAX_ANSWER_BYTES = 1024 * 1024;

export interface VisionOptions {
  url: string; // base address (…/v1) or the full …/chat/completions address
  apiKey?: string;
  model: string;
  log?: (line: string) => void;
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  random?: () => number;
  maxAttempts?: number;
  deadlineMs?: number; // all attempts and waits together
  attemptTimeoutMs?: number;
  baseDelayMs?: number;
  maxDelayMs?: number;
}

export function chatCompletionsUrl(url: string): string {
  const base = url.trim().replace(/\/+$/, "");
  return base.endsWith("/chat/completions") ? base : `${base}/chat/completions`;
}

type Attempt =
  | { done: true; answer: ProviderAnswer }
  | { done: false; failure: { reason: string; error: string }; retryAfterMs?: number };

export function visionProvider(opts: VisionOptions): Provider {
  const endpoint = chatCompletionsUrl(opts.url);
  const doFetch = opts.fetch ?? fetch;
  const sleep = opts.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = opts.now ?? (() => Date.now());
  const random = opts.random ?? Math.random;
  const log = opts.log ?? (() => {});
  const maxAttempts = opts.maxAttempts ?? 4;
  // With the token check (at most 10 s) the function answers within 100 s, well inside the 120 s
  // that the program waits.
  const deadlineMs = opts.deadlineMs ?? 85_000;
  const attemptTimeoutMs = opts.attemptTimeoutMs ?? 40_000;
  const baseDelayMs = opts.baseDelayMs ?? 1000;
  const maxDelayMs = opts.maxDelayMs ?? 16_000;
  const key = opts.apiKey ?? "";

  // Upstream error texts may quote the key (in part); none of it may reach an answer or a log.
  const redact = (s: string) => {
    let out = key.length >= 4 ? s.split(key).join("[verborgen]") : s;
    out = out.replace(/\b(sk|key|api)[-_][A-Za-z0-9*_.-]{6,}/gi, "[verborgen]");
    return out.length > 300 ? out.slice(0, 300) + "…" : out;
  };

  async function attempt(body: string, timeoutMs: number): Promise<Attempt> {
    const headers: Record<string, string> = { "content-type": "application/json" };
    if (key !== "") headers.authorization = `Bearer ${key}`;
    let res: Response;
    let text: string;
    try {
      res = await doFetch(endpoint, { method: "POST", headers, body, signal: AbortSignal.timeout(timeoutMs) });
      text = await readCapped(res);
    } catch (e) {
      const name = (e as Error)?.name;
      if (name === "TimeoutError" || name === "AbortError") {
        return { done: false, failure: { reason: "timeout", error: `het model antwoordde niet binnen ${Math.round(timeoutMs / 1000)} s` } };
      }
      if (e instanceof TooLarge) return { done: true, answer: fail("model_error", "het antwoord van het model is te groot") };
      return { done: false, failure: { reason: "model_error", error: `het model is niet bereikbaar (${redact(String((e as Error)?.message ?? e))})` } };
    }
    if (res.status === 429 || res.status >= 500) {
      const failure = res.status === 429
        ? { reason: "rate_limited", error: "het model is tijdelijk overbelast (HTTP 429)" }
        : { reason: "model_error", error: `de modeldienst gaf een fout (HTTP ${res.status})` };
      return { done: false, failure, retryAfterMs: retryAfter(res.headers.get("retry-after"), now()) };
    }
    if (!res.ok) {
      if (res.status === 401 || res.status === 403) {
        return { done: true, answer: fail("model_error", `de modeldienst weigerde de sleutel (HTTP ${res.status})`) };
      }
      const detail = upstreamMessage(text);
      return {
        done: true,
        answer: fail("model_error", `de modeldienst weigerde de aanvraag (HTTP ${res.status}${detail ? ": " + redact(detail) : ""})`),
      };
    }
    return { done: true, answer: readAnswer(text) };
  }

  return async ({ imageBase64, mediaType, prompt }) => {
    if (opts.model === "") return fail("model_error", "VISION_MODEL is niet ingesteld");
    const body = JSON.stringify({
      model: opts.model,
      messages: [{
        role: "user",
        content: [
          { type: "text", text: prompt },
          { type: "image_url", image_url: { url: `data:${mediaType};base64,${imageBase64}` } },
        ],
      }],
      max_tokens: 300,
      temperature: 0.2,
    });
    const start = now();
    let last: { reason: string; error: string } = { reason: "timeout", error: "geen tijd meer voor een poging" };
    for (let n = 1; n <= maxAttempts; n++) {
      const left = deadlineMs - (now() - start);
      if (left < 1000) break;
      const result = await attempt(body, Math.min(attemptTimeoutMs, left));
      if (result.done) return result.answer;
      last = result.failure;
      log(`attempt ${n} failed: ${last.reason} (${last.error})`);
      if (n === maxAttempts) break;
      const backoff = Math.min(maxDelayMs, baseDelayMs * 2 ** (n - 1)) * (0.5 + random() / 2);
      const wait = Math.min(maxDelayMs, Math.max(backoff, result.retryAfterMs ?? 0));
      // Only wait when a further attempt still has a fair chance inside the deadline.
      if (now() - start + wait + 2000 > deadlineMs) break;
      await sleep(wait);
    }
    return fail(last.reason, last.error);
  };
}

class TooLarge extends Error {}

async function readCapped(res: Response): Promise<string> {
  const bytes = await readStreamLimited(res.body, MAX_ANSWER_BYTES);
  if (bytes === undefined) throw new TooLarge();
  return new TextDecoder().decode(bytes);
}

function fail(reason: string, error: string): ProviderAnswer {
  return { ok: false, reason, error };
}

function retryAfter(header: string | null, nowMs: number): number | undefined {
  if (header === null) return undefined;
  const seconds = Number(header);
  if (Number.isFinite(seconds) && seconds >= 0) return seconds * 1000;
  const at = Date.parse(header);
  return Number.isNaN(at) ? undefined : Math.max(0, at - nowMs);
}

function upstreamMessage(text: string): string {
  try {
    const v = JSON.parse(text);
    const m = v?.error?.message ?? v?.error ?? v?.message;
    return typeof m === "string" ? m : "";
  } catch {
    return "";
  }
}

// The model's reply: one choice whose message content is text (or text parts).
export function readAnswer(text: string): ProviderAnswer {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return fail("model_error", "het model gaf geen geldige JSON terug");
  }
  const choice = (v as { choices?: unknown[] })?.choices?.[0] as { message?: { content?: unknown } } | undefined;
  const content = choice?.message?.content;
  let output: string | undefined;
  if (typeof content === "string") {
    output = content;
  } else if (Array.isArray(content)) {
    const parts = content.filter((p) => p?.type === "text" && typeof p.text === "string").map((p) => p.text as string);
    if (parts.length > 0) output = parts.join("");
  }
  if (output === undefined) return fail("model_error", "het antwoord van het model bevat geen tekst");
  if (output.trim() === "") return fail("model_error", "het model gaf een leeg antwoord");
  if ([...output].length > MAX_OUTPUT_CHARS) {
    return fail("model_error", `het antwoord van het model is te lang (meer dan ${MAX_OUTPUT_CHARS} tekens)`);
  }
  return { ok: true, output, tokens_used: tokenCount((v as { usage?: unknown }).usage) };
}

function tokenCount(usage: unknown): number {
  const u = usage as { total_tokens?: unknown; prompt_tokens?: unknown; completion_tokens?: unknown } | undefined;
  const ok = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n >= 0;
  if (ok(u?.total_tokens)) return Math.round(u.total_tokens);
  if (ok(u?.prompt_tokens) && ok(u?.completion_tokens)) return Math.round(u.prompt_tokens + u.completion_tokens);
  return 0;
}
