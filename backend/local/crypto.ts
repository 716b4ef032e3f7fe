// Token, password and key primitives of the local backend, all on node:crypto.
import { createHash, createHmac, pbkdf2, randomBytes, timingSafeEqual } from "node:crypto";
import { Buffer } from "node:buffer";

export const DEFAULT_PBKDF2_ITERATIONS = 600_000;

export function randomToken(bytes = 24): string {
  return randomBytes(bytes).toString("base64url");
}

export function sha256Hex(data: string | Uint8Array): string {
  return createHash("sha256").update(data).digest("hex");
}

// Publishable keys have the hosted form: a fixed prefix and 31 opaque characters (46 in all).
export function newPublishableKey(): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  const bytes = randomBytes(31);
  let rest = "";
  for (const b of bytes) rest += alphabet[b & 63];
  return "sb_publishable_" + rest;
}

function pbkdf2Async(password: string, salt: Buffer, iterations: number): Promise<Buffer> {
  return new Promise((resolve, reject) =>
    pbkdf2(password, salt, iterations, 32, "sha256", (err, key) => (err ? reject(err) : resolve(key)))
  );
}

// Stored form: pbkdf2-sha256$<iterations>$<salt b64>$<hash b64>, so the cost can rise later.
export async function hashPassword(password: string, iterations = DEFAULT_PBKDF2_ITERATIONS): Promise<string> {
  const salt = randomBytes(16);
  const key = await pbkdf2Async(password, salt, iterations);
  return `pbkdf2-sha256$${iterations}$${salt.toString("base64")}$${key.toString("base64")}`;
}

export async function verifyPassword(password: string, stored: string): Promise<boolean> {
  const parts = stored.split("$");
  if (parts.length !== 4 || parts[0] !== "pbkdf2-sha256") return false;
  const iterations = Number(parts[1]);
  if (!Number.isInteger(iterations) || iterations < 1) return false;
  const expected = Buffer.from(parts[3], "base64");
  const key = await pbkdf2Async(password, Buffer.from(parts[2], "base64"), iterations);
  return key.length === expected.length && timingSafeEqual(key, expected);
}

export type JwtClaims = Record<string, unknown> & { exp?: number; sub?: string };

export function signJwt(claims: JwtClaims, secret: string): string {
  const header = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url");
  const payload = Buffer.from(JSON.stringify(claims)).toString("base64url");
  const sig = createHmac("sha256", secret).update(`${header}.${payload}`).digest("base64url");
  return `${header}.${payload}.${sig}`;
}

export type JwtResult =
  | { ok: true; claims: JwtClaims }
  | { ok: false; kind: "malformed" | "signature" | "expired"; detail: string; expiredBy?: number };

export function verifyJwt(token: string, secret: string, nowSeconds = Math.floor(Date.now() / 1000)): JwtResult {
  const parts = token.split(".");
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]+$/.test(p))) {
    return { ok: false, kind: "malformed", detail: "token is malformed" };
  }
  let header: unknown;
  let claims: unknown;
  try {
    header = JSON.parse(Buffer.from(parts[0], "base64url").toString("utf8"));
    claims = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
  } catch {
    return { ok: false, kind: "malformed", detail: "token is malformed" };
  }
  if (!isObject(header) || header.alg !== "HS256" || !isObject(claims)) {
    return { ok: false, kind: "malformed", detail: "token is malformed" };
  }
  const expected = createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], "base64url");
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
    return { ok: false, kind: "signature", detail: "signature is invalid" };
  }
  const exp = (claims as JwtClaims).exp;
  if (typeof exp !== "number") return { ok: false, kind: "malformed", detail: "token has no expiry" };
  if (exp <= nowSeconds) {
    const by = nowSeconds - exp;
    return { ok: false, kind: "expired", detail: `token has invalid claims: token is expired by ${by}s`, expiredBy: by };
  }
  return { ok: true, claims: claims as JwtClaims };
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
