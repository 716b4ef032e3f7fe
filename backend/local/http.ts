// Small HTTP helpers shared by the local backend's routes.
import { readStreamLimited } from "../supabase/functions/classify-photo/stream.ts";
import { isObject } from "./crypto.ts";

export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    // Members the service adds to this error's body (weak_password.reasons).
    readonly extra: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json; charset=utf-8", ...headers },
  });
}

// Reads at most `limit` bytes; a longer body is refused before it is held in memory whole.
export async function readBody(req: Request, limit: number): Promise<Uint8Array> {
  const declared = req.headers.get("content-length");
  if (declared !== null && Number(declared) > limit) {
    throw new HttpError(413, "request_too_large", `Request body is larger than ${limit} bytes`);
  }
  const bytes = await readStreamLimited(req.body, limit);
  if (bytes === undefined) {
    throw new HttpError(413, "request_too_large", `Request body is larger than ${limit} bytes`);
  }
  return bytes;
}

export async function readJsonObject(req: Request, limit: number): Promise<Record<string, unknown>> {
  const bytes = await readBody(req, limit);
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new HttpError(400, "bad_json", "Could not parse request body as JSON: invalid UTF-8");
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new HttpError(400, "bad_json", `Could not parse request body as JSON: ${(e as Error).message}`);
  }
  if (!isObject(value)) throw new HttpError(400, "bad_json", "Request body must be a JSON object");
  return value;
}

export function bearerToken(req: Request): string | undefined {
  const h = req.headers.get("authorization");
  if (h === null) return undefined;
  const m = /^Bearer\s+(.*)$/i.exec(h.trim());
  if (!m) return undefined;
  const token = m[1].trim();
  return token === "" ? undefined : token;
}
