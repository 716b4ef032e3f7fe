// Token buckets for sign-in attempts, in memory: a restart forgives, as a restarted hosted
// service would not, but a local backend has one user at a keyboard.
export interface BucketRule {
  burst: number; // attempts allowed at once
  refillMs: number; // one more attempt after this long
}

export class RateLimiter {
  private readonly buckets = new Map<string, { tokens: number; at: number }>();

  constructor(
    private readonly rule: BucketRule,
    private readonly now: () => number,
  ) {}

  // Spends one attempt of `key`; false when none is left.
  take(key: string): boolean {
    return this.spend(key) === 0;
  }

  // Spends one attempt of `key`: 0 when it was there, else how long until the next one.
  spend(key: string): number {
    const t = this.now();
    const b = this.buckets.get(key) ?? { tokens: this.rule.burst, at: t };
    b.tokens = Math.min(this.rule.burst, b.tokens + (t - b.at) / this.rule.refillMs);
    b.at = t;
    if (this.buckets.size > 10_000) this.forgetFull(t);
    this.buckets.set(key, b);
    if (b.tokens < 1) return Math.ceil((1 - b.tokens) * this.rule.refillMs);
    b.tokens -= 1;
    return 0;
  }

  // A full bucket is the same as none: dropping them keeps the map from growing without end.
  private forgetFull(t: number): void {
    for (const [k, b] of this.buckets) {
      if (b.tokens + (t - b.at) / this.rule.refillMs >= this.rule.burst) this.buckets.delete(k);
    }
  }
}

// Sign-ups and sign-ins per client: the hosted service's default of 30 per 5 minutes per address
// it sees. Sign-ins per account address: 10, then one every 30 s, so guessing a password is slow
// from any number of clients.
export const DEFAULT_SIGN_IN_LIMITS = {
  perClient: { burst: 30, refillMs: 10_000 },
  perAddress: { burst: 10, refillMs: 30_000 },
};

// Password-reset mails, per client and per account address, unknown addresses too so that the
// answers do not tell which exist: 3 to one address, then one a minute, as the hosted service
// allows one a minute; 10 from one client, then one a minute, so the outbox cannot be flooded.
export const DEFAULT_RESET_MAIL_LIMITS = {
  perClient: { burst: 10, refillMs: 60_000 },
  perAddress: { burst: 3, refillMs: 60_000 },
};
