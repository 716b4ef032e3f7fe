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
  return { uid: r.claims.sub };
}

export function handleRest(req: Request, ctx: RestContext, url: URL, path: string): Response {
  const table = path.replace(/^\//, "");
  if (table !== "profiles") {
    return pgError(404, "PGRST205", `Could not find the table 'public.${table}' in the schema cache`);
  }
  const who = role(req, ctx);
  if (who instanceof Response) return who;
  if (req.method !== "GET") {
    // No write policy exists on profiles: rows come only from the sign-up trigger.
    return pgError(403, "42501", 'new row violates row-level security policy for table "profiles"');
  }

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

  // Row-level security: a user sees only their own row, the anonymous role none.
  const rows = ctx.store.profiles().filter((r: ProfileRow) =>
    who.uid !== null && r.id === who.uid && filters.every(([c, v]) => r[c] !== null && String(r[c]) === v)
  );
  const shaped = rows.map((r) => Object.fromEntries(columns.map((c) => [c, r[c]])));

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
      headers: { "content-type": "application/vnd.pgrst.object+json; charset=utf-8" },
    });
  }
  return json(200, shaped);
}
