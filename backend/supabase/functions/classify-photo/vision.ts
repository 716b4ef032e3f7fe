// A vision model behind an OpenAI-compatible chat-completions interface (OpenAI, Ollama,
// llama.cpp server, vLLM...), with bounded retries that fit inside the caller's 120 s.
import type { Provider, ProviderAnswer } from "./provider.ts";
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

type Failure = { reason: string; error: string };
type Attempt =
  | { done: true; answer: ProviderAnswer }
  | { done: false; failure: Failure; retry: boolean; retryAfterMs?: number }
  | { done: false; adjust: "max_completion_tokens" | "default_temperature" }
  | { done: false; loading: true };

// A server that has only just started answers this way until its model is in memory (llama.cpp:
// 503 "Loading model"; Hugging Face's servers: "... is currently loading"), which takes from a
// few seconds to a minute: worth asking again every two seconds within the budget, without
// counting attempts (their estimates of the time are too rough to wait for all at once).
const LOADING = /\bloading\b/i;
const LOADING_POLL_MS = 2000;

// Server answers that say the request can never work as sent (a model without image support, a
// runner that crashed on load): trying again only makes the user wait.
const PERMANENT = [
  /not supported|unsupported|does not support|no support for/i,
  /mmproj|multimodal/i,
  /runner process (has )?terminated|failed to load|unable to load|model .*not found|no such model/i,
  /out of memory|insufficient memory|requires more system memory/i,
  /context (size|length|window)|too many tokens/i,
];

const OUTPUT_TOKENS = 1024;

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
  // What this server accepts, learnt from its refusals and kept for the next photos: newer
  // OpenAI models want max_completion_tokens and only their default temperature, while Ollama,
  // llama.cpp and older models know max_tokens.
  const form = { completionTokens: false, defaultTemperature: false };

  // Upstream error texts may quote the key (in part); none of it may reach an answer or a log.
  const redact = (s: string) => {
    let out = key.length >= 4 ? s.split(key).join("[verborgen]") : s;
    out = out.replace(/\b(sk|key|api)[-_][A-Za-z0-9*_.-]{6,}/gi, "[verborgen]");
    out = out.replace(/\s+/g, " ").trim();
    return out.length > 300 ? out.slice(0, 300) + "…" : out;
  };
  // "<what> (HTTP n: <the server's own words>)"
  const withDetail = (what: string, status: number, text: string) => {
    const detail = redact(upstreamMessage(text));
    return `${what} (HTTP ${status}${detail ? ": " + detail : ""})`;
  };
  const hint404 = /\/v1(\/|$)/.test(pathOf(endpoint))
    ? " (bestaat het model onder die naam?)"
    : "; klopt VISION_API_URL? Ollama en de meeste servers verwachten het adres met /v1, bijvoorbeeld http://127.0.0.1:11434/v1";

  function requestBody(imageBase64: string, mediaType: string, prompt: string): string {
    const body: Record<string, unknown> = {
      model: opts.model,
      messages: [{
        role: "user",
        content: [
          { type: "text", text: prompt },
          { type: "image_url", image_url: { url: `data:${mediaType};base64,${imageBase64}` } },
        ],
      }],
    };
    body[form.completionTokens ? "max_completion_tokens" : "max_tokens"] = OUTPUT_TOKENS;
    if (!form.defaultTemperature) body.temperature = 0.2;
    return JSON.stringify(body);
  }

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
        return { done: false, retry: true, failure: { reason: "timeout", error: "het model antwoordde niet op tijd" } };
      }
      if (e instanceof TooLarge) return { done: true, answer: fail("model_error", "het antwoord van het model is te groot") };
      return {
        done: false,
        retry: true,
        failure: { reason: "model_error", error: `het model is niet bereikbaar (${redact(String((e as Error)?.message ?? e))})` },
      };
    }
    if (res.status === 429) {
      return {
        done: false,
        retry: true,
        failure: { reason: "rate_limited", error: withDetail("het model is tijdelijk overbelast", 429, text) },
        retryAfterMs: retryAfter(res.headers, now()),
      };
    }
    if (res.status >= 500) {
      const message = upstreamMessage(text);
      if (res.status === 503 && LOADING.test(message)) {
        return { done: false, loading: true };
      }
      const permanent = res.status === 501 || res.status === 505 || PERMANENT.some((re) => re.test(message));
      return {
        done: false,
        retry: !permanent,
        failure: { reason: "model_error", error: withDetail("de modeldienst gaf een fout", res.status, text) },
        retryAfterMs: retryAfter(res.headers, now()),
      };
    }
    if (!res.ok) {
      if (res.status === 400) {
        const adjust = refusedParameter(text);
        if (adjust === "max_tokens" && !form.completionTokens) return { done: false, adjust: "max_completion_tokens" };
        if (adjust === "temperature" && !form.defaultTemperature) return { done: false, adjust: "default_temperature" };
      }
      if (res.status === 401 || res.status === 403) {
        return { done: true, answer: fail("model_error", withDetail("de modeldienst weigerde de sleutel", res.status, text)) };
      }
      if (res.status === 404) {
        return { done: true, answer: fail("model_error", withDetail("de modeldienst kent dit adres of model niet", 404, text) + hint404) };
      }
      return { done: true, answer: fail("model_error", withDetail("de modeldienst weigerde de aanvraag", res.status, text)) };
    }
    return { done: true, answer: readAnswer(text) };
  }

  return async ({ imageBase64, mediaType, prompt }) => {
    if (opts.model === "") return fail("model_error", "VISION_MODEL is niet ingesteld");
    const start = now();
    const elapsed = () => now() - start;
    let last: Failure = { reason: "timeout", error: "geen tijd meer voor een poging" };
    let tries = 0;
    let adjustments = 0;
    let loadingSince: number | undefined;
    for (let n = 1; n <= maxAttempts; n++) {
      const left = deadlineMs - elapsed();
      if (left < 1000) break;
      tries++;
      const result = await attempt(requestBody(imageBase64, mediaType, prompt), Math.min(attemptTimeoutMs, left));
      if (loadingSince !== undefined && !("loading" in result)) {
        log(`the model server has loaded its model after ${Math.round((elapsed() - loadingSince) / 1000)} s`);
        loadingSince = undefined;
      }
      if (result.done) return result.answer;
      if ("loading" in result) {
        if (loadingSince === undefined) {
          loadingSince = elapsed();
          log(`the model server is still loading its model; waiting for it, up to ${Math.round((deadlineMs - elapsed()) / 1000)} s`);
        }
        last = { reason: "model_loading", error: "het model wordt nog geladen" };
        // Each wait takes time off the budget, so this ends; a loading answer is no failed try.
        if (elapsed() + LOADING_POLL_MS + 2000 > deadlineMs) break;
        await sleep(LOADING_POLL_MS);
        n--;
        continue;
      }
      if ("adjust" in result) {
        // Sent again at once in the form the server asked for; not a failed attempt.
        if (result.adjust === "max_completion_tokens") form.completionTokens = true;
        else form.defaultTemperature = true;
        log(`the model wants ${result.adjust === "max_completion_tokens" ? "max_completion_tokens" : "its default temperature"}; asking again`);
        if (++adjustments <= 2) n--;
        continue;
      }
      last = result.failure;
      log(`attempt ${n} failed: ${last.reason} (${last.error})`);
      if (!result.retry || n === maxAttempts) break;
      const backoff = Math.min(maxDelayMs, baseDelayMs * 2 ** (n - 1)) * (0.5 + random() / 2);
      const asked = result.retryAfterMs;
      // A further attempt needs its wait and a fair chance to answer inside the deadline. A server
      // that asks for a longer wait than is left gets its answer now, not after a useless wait.
      if (asked !== undefined && elapsed() + asked + 2000 > deadlineMs) {
        last = { ...last, error: `${last.error}; de dienst vraagt ${Math.ceil(asked / 1000)} s te wachten, langer dan er tijd is` };
        break;
      }
      const wait = Math.max(backoff, asked ?? 0);
      if (elapsed() + wait + 2000 > deadlineMs) break;
      await sleep(wait);
    }
    if (last.reason === "model_loading") {
      const seconds = Math.max(1, Math.round(elapsed() / 1000));
      return fail("model_loading", `het model werd na ${seconds} s nog steeds geladen; probeer het over een minuut opnieuw`);
    }
    if (last.reason === "timeout") {
      const seconds = Math.max(1, Math.round(elapsed() / 1000));
      return fail("timeout", `het model antwoordde niet binnen ${seconds} s (${tries} ${tries === 1 ? "poging" : "pogingen"})`);
    }
    return fail(last.reason, last.error);
  };
}

// The parameter that a 400 answer names as refused, in OpenAI's form.
function refusedParameter(text: string): "max_tokens" | "temperature" | undefined {
  try {
    const e = JSON.parse(text)?.error;
    const param = typeof e?.param === "string" ? e.param : "";
    const message = typeof e?.message === "string" ? e.message : "";
    if (param === "max_tokens" || /'max_tokens'.*max_completion_tokens/s.test(message)) return "max_tokens";
    if (param === "temperature" || /'temperature'.*(not support|default)/is.test(message)) return "temperature";
  } catch { /* not OpenAI's form */ }
  return undefined;
}

class TooLarge extends Error {}

// A mistyped address must not stop the function from starting; the request will say what is wrong.
function pathOf(url: string): string {
  try {
    return new URL(url).pathname;
  } catch {
    return url;
  }
}

async function readCapped(res: Response): Promise<string> {
  const bytes = await readStreamLimited(res.body, MAX_ANSWER_BYTES);
  if (bytes === undefined) throw new TooLarge();
  return new TextDecoder().decode(bytes);
}

function fail(reason: string, error: string): ProviderAnswer {
  return { ok: false, reason, error };
}

function retryAfter(headers: Headers, nowMs: number): number | undefined {
  const ms = Number(headers.get("retry-after-ms") ?? NaN);
  if (Number.isFinite(ms) && ms >= 0) return ms;
  const header = headers.get("retry-after");
  if (header === null) return undefined;
  const seconds = Number(header);
  if (Number.isFinite(seconds) && seconds >= 0) return seconds * 1000;
  const at = Date.parse(header);
  return Number.isNaN(at) ? undefined : Math.max(0, at - nowMs);
}

// The server's own words: OpenAI's, Ollama's and llama.cpp's JSON forms, or a short plain text.
function upstreamMessage(text: string): string {
  try {
    const v = JSON.parse(text);
    const m = v?.error?.message ?? v?.error ?? v?.message ?? v?.detail;
    return typeof m === "string" ? m : "";
  } catch {
    const plain = text.trim();
    return plain !== "" && plain.length <= 300 && !/^\s*</.test(plain) ? plain : "";
  }
}

// Reasoning models (DeepSeek-R1, Qwen3, QwQ…) put their thoughts in <think> blocks before the
// answer; a template may open the block in the prompt, so only its end shows.
export function stripReasoning(text: string): string {
  let out = text.replace(/<think>[\s\S]*?<\/think>/gi, "");
  const close = out.search(/<\/think>/i);
  if (close >= 0 && !/<think>/i.test(out.slice(0, close))) out = out.slice(close + "</think>".length);
  // An unclosed block: the token limit ended the thinking before any answer.
  out = out.replace(/<think>[\s\S]*$/i, "");
  return out.trim();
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
  const hadReasoning = /<\/?think>/i.test(output);
  output = stripReasoning(output);
  if (output === "") {
    return fail("model_error", hadReasoning ? "het model gaf alleen een redenering en geen antwoord" : "het model gaf een leeg antwoord");
  }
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
