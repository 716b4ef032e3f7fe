// The functions gateway: the platform's token check before a function runs, and the counts of
// classify-photo calls that tests and benchmarks read.
import { verifyJwt } from "./crypto.ts";
import { json } from "./http.ts";
import type { Store } from "./store.ts";

export interface FunctionStats {
  in_flight: number;
  max_in_flight: number;
  total: number;
  // Summed time from a call's arrival to its answer, gateway included: a benchmark divides it by
  // total for the latency the function really had.
  time_ms: number;
}

export type FunctionHandler = (req: Request) => Promise<Response>;

export interface Gateway {
  stats: FunctionStats;
  functions: Record<string, FunctionHandler>;
  run(name: string, req: Request): Promise<Response>;
  // GET /__test/stats, and POST /__test/stats/reset.
  answerStats(req: Request, path: string): Response;
}

export function functionsGateway(store: Store, jwtSecret: string, now: () => number): Gateway {
  const stats: FunctionStats = { in_flight: 0, max_in_flight: 0, total: 0, time_ms: 0 };
  const functions: Record<string, FunctionHandler> = {};

  function refusal(req: Request): Response | undefined {
    const header = req.headers.get("authorization");
    if (header === null) return json(401, { code: 401, message: "Missing authorization header" });
    const m = /^Bearer\s+(\S+)\s*$/i.exec(header);
    const r = m ? verifyJwt(m[1], jwtSecret, Math.floor(now() / 1000)) : undefined;
    if (!r?.ok) return json(401, { code: 401, message: "Invalid JWT" });
    // A user token of an ended session is dead here too; the anon key (no session) passes.
    const sid = r.claims.session_id;
    if (r.claims.role === "authenticated" && (typeof sid !== "string" || !store.sessionExists(sid))) {
      return json(401, { code: 401, message: "Invalid JWT" });
    }
    return undefined;
  }

  return {
    stats,
    functions,
    async run(name, req) {
      const fn = functions[name];
      if (!fn) return json(404, { code: "NOT_FOUND", message: "Requested function was not found" });
      const arrived = performance.now();
      const refused = refusal(req);
      if (refused) return refused;
      stats.in_flight++;
      stats.total++;
      stats.max_in_flight = Math.max(stats.max_in_flight, stats.in_flight);
      try {
        return await fn(req);
      } finally {
        stats.in_flight--;
        stats.time_ms += performance.now() - arrived;
      }
    },
    answerStats(req, path) {
      if (path === "/__test/stats/reset" && req.method === "POST") {
        stats.max_in_flight = stats.in_flight;
        stats.total = 0;
        stats.time_ms = 0;
      }
      return json(200, { ...stats });
    },
  };
}
