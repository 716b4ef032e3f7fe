// The /rest/v1 routes: reads of `profiles` with PostgREST's answers and row-level security's effect.
import { verifyJwt } from "./crypto.ts";
import { bearerToken, json } from "./http.ts";
import type { ProfileRow, Store } from "./store.ts";

export interface RestContext {
  store: Store;
  jwtSecret: string;
  anonKey: string;
  now: () => number;
}

const COLUMNS = ["id", "naam", "email"] as const;
type Column = (typeof COLUMNS)[number];

function pgError(status: number, code: string, message: string, details: string | null = null, hint: string | null = null) {
  return json(status, { code, details, hint, message });
}

// The caller's database identity: a user id for a valid user token, null for the anonymous role.
function role(req: Request, ctx: RestContext): { uid: string | null } | Response {
  const token = bearerToken(req);
  if (token === undefined || token === ctx.anonKey) return { uid: null };
  const r = verifyJwt(token, ctx.jwtSecret, Math.floor(ctx.now() / 1000));
  if (!r.ok) {
    if (r.kind === "expired") return pgError(401, "PGRST303", "JWT expired");
    if (r.kind === "signature") return pgError(401, "PGRST301", "JWSError JWSInvalidSignature");
    return pgError(401, "PGRST301", "JWT cannot be decoded");
  }
  if (r.claims.role !== "authenticated" || typeof r.claims.sub !== "string") return { uid: null };
  // A signed-out or revoked session ends its access tokens here too, not only at Auth.
  const sid = r.claims.session_id;
  if (typeof sid !== "string" || !ctx.store.sessionExists(sid)) {
    return pgError(401, "PGRST301", "JWT session has ended");
  }
  return { uid: r.claims.sub };
}

// As the migration grants: authenticated may read, nobody may write, anon may do nothing. The
// database refuses before it looks at a row, whether or not any would match.
function permissionDenied(uid: string | null): Response {
  return pgError(uid === null ? 401 : 403, "42501", "permission denied for table profiles");
}

// PostgREST's range header: the rows sent, and the total when the client asked for a count.
function contentRange(rows: number, counted: boolean): string {
  const total = counted ? String(rows) : "*";
  return rows === 0 ? `*/${total}` : `0-${rows - 1}/${total}`;
}

export function handleRest(req: Request, ctx: RestContext, url: URL, path: string): Response {
  const table = path.replace(/^\//, "");
  if (table !== "profiles") {
    return pgError(404, "PGRST205", `Could not find the table 'public.${table}' in the schema cache`);
  }
  const who = role(req, ctx);
  if (who instanceof Response) return who;
  const head = req.method === "HEAD";
  if ((req.method !== "GET" && !head) || who.uid === null) return permissionDenied(who.uid);

  let columns: Column[] = [...COLUMNS];
  const filters: [Column, string][] = [];
  for (const [key, value] of url.searchParams) {
    if (key === "select") {
      if (value.trim() === "*" || value.trim() === "") continue;
      const wanted = value.split(",").map((c) => c.trim());
      for (const c of wanted) {
        if (!(COLUMNS as readonly string[]).includes(c)) {
          return pgError(400, "42703", `column profiles.${c} does not exist`);
        }
      }
      columns = wanted as Column[];
    } else if ((COLUMNS as readonly string[]).includes(key)) {
      if (!value.startsWith("eq.")) {
        return pgError(400, "PGRST100", `"failed to parse filter (${value})" (line 1, column 1)`);
      }
      filters.push([key as Column, value.slice(3)]);
    } else if (["limit", "offset", "order", "and", "or"].includes(key)) {
      return pgError(400, "PGRST100", `the parameter "${key}" is not supported by the local backend`);
    } else {
      return pgError(400, "42703", `column profiles.${key} does not exist`);
    }
  }

  // Row-level security: a user sees only their own row.
  const rows = ctx.store.profiles().filter((r: ProfileRow) =>
    r.id === who.uid && filters.every(([c, v]) => r[c] !== null && String(r[c]) === v)
  );
  const shaped = rows.map((r) => Object.fromEntries(columns.map((c) => [c, r[c]])));
  const counted = /(^|[,\s])count=(exact|planned|estimated)/.test(req.headers.get("prefer") ?? "");
  const range = { "content-range": contentRange(shaped.length, counted) };
  if (head) {
    return new Response(null, { status: 200, headers: { "content-type": "application/json; charset=utf-8", ...range } });
  }

  const accept = req.headers.get("accept") ?? "";
  if (accept.includes("application/vnd.pgrst.object+json")) {
    if (shaped.length !== 1) {
      return pgError(
        406,
        "PGRST116",
        "Cannot coerce the result to a single JSON object",
        `The result contains ${shaped.length} rows`,
      );
    }
    return new Response(JSON.stringify(shaped[0]), {
      status: 200,
      headers: { "content-type": "application/vnd.pgrst.object+json; charset=utf-8", ...range },
    });
  }
  return json(200, shaped, range);
}
