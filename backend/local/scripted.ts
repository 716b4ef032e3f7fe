// Scripted answers for tests and benchmarks: a table chooses the answer by the image's digest,
// then by a round-robin sequence, then a default; an optional latency makes timings controllable.
import { createHash } from "node:crypto";
import { isObject } from "./crypto.ts";
import type { Provider, ProviderAnswer } from "../supabase/functions/classify-photo/provider.ts";

export interface ScriptedRule {
  output?: string;
  tokens_used?: number;
  confidence?: number; // 0..1, as the offline recogniser adds it
  ok?: boolean;
  reason?: string;
  error?: string;
  status?: number; // HTTP status of the function's answer; 200 unless given
  latency_ms?: number; // overrides the table's latency for this answer
}

export interface ScriptTable {
  default?: ScriptedRule;
  by_sha256?: Record<string, ScriptedRule>;
  by_md5?: Record<string, ScriptedRule>;
  sequence?: ScriptedRule[];
  latency_ms?: number;
}

const RULE_KEYS = new Set(["output", "tokens_used", "confidence", "ok", "reason", "error", "status", "latency_ms"]);
const TABLE_KEYS = new Set(["default", "by_sha256", "by_md5", "sequence", "latency_ms"]);

function checkRule(rule: unknown, where: string): ScriptedRule {
  if (!isObject(rule)) throw new Error(`${where}: must be an object`);
  for (const k of Object.keys(rule)) if (!RULE_KEYS.has(k)) throw new Error(`${where}: unknown member "${k}"`);
  const r = rule as ScriptedRule;
  const failing = r.ok === false;
  if (r.ok !== undefined && typeof r.ok !== "boolean") throw new Error(`${where}.ok: must be true or false`);
  if (!failing && typeof r.output !== "string") throw new Error(`${where}.output: text required unless ok is false`);
  if (failing && (typeof r.reason !== "string" || r.reason === "")) throw new Error(`${where}.reason: text required when ok is false`);
  if (r.error !== undefined && typeof r.error !== "string") throw new Error(`${where}.error: must be text`);
  for (const k of ["tokens_used", "latency_ms", "status"] as const) {
    const v = r[k];
    if (v !== undefined && (typeof v !== "number" || !Number.isInteger(v) || v < 0)) {
      throw new Error(`${where}.${k}: must be a whole number of at least 0`);
    }
  }
  if (r.status !== undefined && (r.status < 200 || r.status > 599)) throw new Error(`${where}.status: must be an HTTP status`);
  if (r.confidence !== undefined && (typeof r.confidence !== "number" || !(r.confidence >= 0 && r.confidence <= 1))) {
    throw new Error(`${where}.confidence: must be a number from 0 to 1`);
  }
  return r;
}

export function parseScriptTable(value: unknown): ScriptTable {
  if (!isObject(value)) throw new Error("the table must be a JSON object");
  for (const k of Object.keys(value)) if (!TABLE_KEYS.has(k)) throw new Error(`unknown member "${k}"`);
  const t: ScriptTable = {};
  if (value.default !== undefined) t.default = checkRule(value.default, "default");
  for (const key of ["by_sha256", "by_md5"] as const) {
    const map = value[key];
    if (map === undefined) continue;
    if (!isObject(map)) throw new Error(`${key}: must be an object of digest → answer`);
    const hexLength = key === "by_sha256" ? 64 : 32;
    t[key] = {};
    for (const [digest, rule] of Object.entries(map)) {
      const d = digest.toLowerCase();
      if (!new RegExp(`^[0-9a-f]{${hexLength}}$`).test(d)) throw new Error(`${key}: "${digest}" is not a hex digest`);
      t[key]![d] = checkRule(rule, `${key}.${digest}`);
    }
  }
  if (value.sequence !== undefined) {
    if (!Array.isArray(value.sequence) || value.sequence.length === 0) throw new Error("sequence: must be a non-empty array");
    t.sequence = value.sequence.map((r, i) => checkRule(r, `sequence[${i}]`));
  }
  if (value.latency_ms !== undefined) {
    if (typeof value.latency_ms !== "number" || !Number.isInteger(value.latency_ms) || value.latency_ms < 0) {
      throw new Error("latency_ms: must be a whole number of at least 0");
    }
    t.latency_ms = value.latency_ms;
  }
  return t;
}

export async function loadScriptTable(path: string): Promise<ScriptTable> {
  let text: string;
  try {
    text = await Deno.readTextFile(path);
  } catch (e) {
    throw new Error(`cannot read ${path}: ${(e as Error).message}`);
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(`${path} is not valid JSON: ${(e as Error).message}`);
  }
  try {
    return parseScriptTable(value);
  } catch (e) {
    throw new Error(`${path}: ${(e as Error).message}`);
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// A model's latency is its whole time per request, so the wait counts from the request's arrival:
// the function's own checks and reading are part of it, not added to it.
function sleepSince(receivedAt: number | undefined, ms: number): Promise<void> {
  const left = receivedAt === undefined ? ms : ms - (performance.now() - receivedAt);
  return left > 0 ? sleep(left) : Promise.resolve();
}

export function scriptedProvider(table: ScriptTable, latencyOverride?: number): Provider {
  let next = 0;
  return async ({ image, receivedAt }) => {
    const sha = createHash("sha256").update(image).digest("hex");
    const md5 = createHash("md5").update(image).digest("hex");
    let rule = table.by_sha256?.[sha] ?? table.by_md5?.[md5];
    if (!rule && table.sequence) rule = table.sequence[next++ % table.sequence.length];
    rule ??= table.default;
    const wait = latencyOverride ?? rule?.latency_ms ?? table.latency_ms ?? 0;
    if (wait > 0) await sleepSince(receivedAt, wait);
    if (!rule) {
      return { ok: false, reason: "model_error", error: `geen scriptantwoord voor deze afbeelding (sha256 ${sha})` };
    }
    const answer: ProviderAnswer = rule.ok === false
      ? { ok: false, reason: rule.reason!, error: rule.error ?? "", status: rule.status }
      : {
        ok: true,
        output: rule.output!,
        tokens_used: rule.tokens_used ?? 0,
        ...(rule.confidence === undefined ? {} : { confidence: rule.confidence }),
      };
    return answer;
  };
}

export function withLatency(provider: Provider, ms: number): Provider {
  if (ms <= 0) return provider;
  return async (req) => {
    await sleepSince(req.receivedAt, ms);
    return provider(req);
  };
}
