// Shared helpers of the local backend's tests.
import { type LocalBackend, type LocalBackendOptions, startLocalBackend } from "./server.ts";

export interface TestBackend extends LocalBackend {
  dir: string;
  clock: { offsetMs: number };
  logs: string[];
  call(method: string, path: string, init?: CallInit): Promise<{ status: number; body: any; headers: Headers }>;
  signUp(email: string, password?: string, naam?: string): Promise<any>;
  [Symbol.asyncDispose](): Promise<void>;
}

export interface CallInit {
  body?: unknown; // JSON-encoded unless a string
  token?: string; // bearer token; the anon key when absent
  headers?: Record<string, string>;
  noApiKey?: boolean;
  noVersion?: boolean;
}

export async function testBackend(opts: Partial<LocalBackendOptions> = {}): Promise<TestBackend> {
  const dir = await Deno.makeTempDir({ prefix: "mirelune-backend-test-" });
  const clock = { offsetMs: 0 };
  const logs: string[] = [];
  const backend = await startLocalBackend({
    dataDir: dir,
    passwordIterations: 1000,
    now: () => Date.now() + clock.offsetMs,
    log: (l) => logs.push(l),
    ...opts,
  });
  const call: TestBackend["call"] = async (method, path, init = {}) => {
    const headers: Record<string, string> = { ...init.headers };
    if (!init.noApiKey) headers.apikey = backend.anonKey;
    if (!init.noVersion) headers["x-supabase-api-version"] = "2024-01-01";
    if (init.token !== "") headers.authorization = `Bearer ${init.token ?? backend.anonKey}`;
    let body: string | undefined;
    if (init.body !== undefined) {
      body = typeof init.body === "string" ? init.body : JSON.stringify(init.body);
      headers["content-type"] ??= "application/json;charset=UTF-8";
    }
    const res = await fetch(`${backend.url}${path}`, { method, headers, body, redirect: "manual" });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = text === "" ? null : JSON.parse(text);
    } catch { /* keep the text */ }
    return { status: res.status, body: parsed, headers: res.headers };
  };
  const signUp = async (email: string, password = "geheim123", naam = "Tester") => {
    const r = await call("POST", "/auth/v1/signup", { body: { email, password, data: { naam } } });
    if (r.status !== 200) throw new Error(`sign-up failed: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  return {
    ...backend,
    dir,
    clock,
    logs,
    call,
    signUp,
    async close() {
      await backend.close();
      await Deno.remove(dir, { recursive: true });
    },
    async [Symbol.asyncDispose]() {
      await backend.close();
      await Deno.remove(dir, { recursive: true });
    },
  };
}

export async function outbox(dir: string): Promise<string[]> {
  const out: string[] = [];
  try {
    for await (const e of Deno.readDir(`${dir}/outbox`)) out.push(await Deno.readTextFile(`${dir}/outbox/${e.name}`));
  } catch (e) {
    if (!(e instanceof Deno.errors.NotFound)) throw e;
  }
  return out;
}

export function linkIn(mail: string): string {
  const m = /http:\/\/127\.0\.0\.1:\d+\/auth\/v1\/verify\?\S+/.exec(mail);
  if (!m) throw new Error(`no link in mail:\n${mail}`);
  return m[0];
}

export function fragmentOf(location: string): URLSearchParams {
  return new URLSearchParams(new URL(location).hash.slice(1));
}

export {
  deepStrictEqual as assertEquals,
  match as assertMatch,
  notDeepStrictEqual as assertNotEquals,
  ok as assert,
} from "node:assert/strict";
