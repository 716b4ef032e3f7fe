// SQLite storage of the local backend: users, sessions, refresh tokens, mail tokens and profiles.
import { DatabaseSync } from "node:sqlite";
import { randomUUID } from "node:crypto";
import { sha256Hex } from "./crypto.ts";

export interface UserRow {
  id: string;
  email: string;
  password_hash: string;
  email_confirmed_at: string | null;
  confirmation_sent_at: string | null;
  recovery_sent_at: string | null;
  last_sign_in_at: string | null;
  raw_user_meta_data: string;
  created_at: string;
  updated_at: string;
}

export interface ProfileRow {
  id: string;
  naam: string | null;
  email: string | null;
}

const SCHEMA = `
create table if not exists users (
  id text primary key,
  email text not null unique,
  password_hash text not null,
  email_confirmed_at text,
  confirmation_sent_at text,
  recovery_sent_at text,
  last_sign_in_at text,
  raw_user_meta_data text not null default '{}',
  created_at text not null,
  updated_at text not null
);
create table if not exists profiles (
  id text primary key references users(id) on delete cascade,
  naam text,
  email text
);
-- Mirrors the hosted sign-up trigger, so a new user always has a profile row.
create trigger if not exists users_profile after insert on users
begin
  insert into profiles (id, naam, email)
  values (new.id, cast(new.raw_user_meta_data ->> '$.naam' as text), new.email);
end;
create table if not exists sessions (
  id text primary key,
  user_id text not null references users(id) on delete cascade,
  created_at text not null
);
create table if not exists refresh_tokens (
  token_hash text primary key,
  session_id text not null references sessions(id) on delete cascade,
  revoked integer not null default 0
);
create table if not exists mail_tokens (
  token_hash text primary key,
  user_id text not null references users(id) on delete cascade,
  type text not null,
  expires_at integer not null,
  used integer not null default 0
);
`;

export class Store {
  readonly db: DatabaseSync;

  constructor(path: string) {
    this.db = new DatabaseSync(path);
    this.db.exec("pragma journal_mode = wal; pragma foreign_keys = on; pragma busy_timeout = 5000;");
    this.db.exec(SCHEMA);
  }

  close(): void {
    this.db.close();
  }

  private tx<T>(fn: () => T): T {
    this.db.exec("begin immediate");
    try {
      const result = fn();
      this.db.exec("commit");
      return result;
    } catch (e) {
      this.db.exec("rollback");
      throw e;
    }
  }

  userByEmail(email: string): UserRow | undefined {
    return this.db.prepare("select * from users where email = ?").get(email) as UserRow | undefined;
  }

  userById(id: string): UserRow | undefined {
    return this.db.prepare("select * from users where id = ?").get(id) as UserRow | undefined;
  }

  createUser(email: string, passwordHash: string, metadata: Record<string, unknown>, confirmed: boolean): UserRow {
    const now = new Date().toISOString();
    const id = randomUUID();
    this.db.prepare(
      `insert into users (id, email, password_hash, email_confirmed_at, raw_user_meta_data, created_at, updated_at)
       values (?, ?, ?, ?, ?, ?, ?)`,
    ).run(id, email, passwordHash, confirmed ? now : null, JSON.stringify(metadata), now, now);
    return this.userById(id)!;
  }

  updateUser(
    id: string,
    fields: Partial<
      Pick<
        UserRow,
        | "password_hash"
        | "email_confirmed_at"
        | "confirmation_sent_at"
        | "recovery_sent_at"
        | "last_sign_in_at"
        | "raw_user_meta_data"
      >
    >,
  ): UserRow {
    const keys = Object.keys(fields) as (keyof typeof fields)[];
    if (keys.length > 0) {
      const sets = keys.map((k) => `${k} = ?`).join(", ");
      const values = keys.map((k) => fields[k] ?? null);
      this.db.prepare(`update users set ${sets}, updated_at = ? where id = ?`).run(
        ...values,
        new Date().toISOString(),
        id,
      );
    }
    return this.userById(id)!;
  }

  // A session starts with one refresh token; each refresh revokes the one used and adds the next.
  createSession(userId: string, refreshToken: string): string {
    const sessionId = randomUUID();
    this.tx(() => {
      this.db.prepare("insert into sessions (id, user_id, created_at) values (?, ?, ?)").run(
        sessionId,
        userId,
        new Date().toISOString(),
      );
      this.db.prepare("insert into refresh_tokens (token_hash, session_id) values (?, ?)").run(
        sha256Hex(refreshToken),
        sessionId,
      );
    });
    return sessionId;
  }

  sessionExists(sessionId: string): boolean {
    return this.db.prepare("select 1 from sessions where id = ?").get(sessionId) !== undefined;
  }

  // Atomically swaps a live refresh token for a new one. A token used twice is taken as stolen:
  // its whole session ends, as the hosted service does.
  rotateRefreshToken(
    oldToken: string,
    newToken: string,
  ): { ok: true; userId: string; sessionId: string } | { ok: false; why: "not_found" | "already_used" } {
    return this.tx(() => {
      const row = this.db.prepare(
        `select r.session_id, r.revoked, s.user_id from refresh_tokens r join sessions s on s.id = r.session_id
         where r.token_hash = ?`,
      ).get(sha256Hex(oldToken)) as { session_id: string; revoked: number; user_id: string } | undefined;
      if (!row) return { ok: false as const, why: "not_found" as const };
      if (row.revoked) {
        this.db.prepare("delete from sessions where id = ?").run(row.session_id);
        return { ok: false as const, why: "already_used" as const };
      }
      this.db.prepare("update refresh_tokens set revoked = 1 where token_hash = ?").run(sha256Hex(oldToken));
      this.db.prepare("insert into refresh_tokens (token_hash, session_id) values (?, ?)").run(
        sha256Hex(newToken),
        row.session_id,
      );
      return { ok: true as const, userId: row.user_id, sessionId: row.session_id };
    });
  }

  endSessions(userId: string, scope: "global" | "local" | "others", currentSessionId: string | undefined): void {
    if (scope === "global") {
      this.db.prepare("delete from sessions where user_id = ?").run(userId);
    } else if (scope === "local") {
      this.db.prepare("delete from sessions where id = ?").run(currentSessionId ?? "");
    } else {
      this.db.prepare("delete from sessions where user_id = ? and id <> ?").run(userId, currentSessionId ?? "");
    }
  }

  addMailToken(userId: string, type: string, token: string, lifetimeSeconds: number): void {
    const expires = Math.floor(Date.now() / 1000) + lifetimeSeconds;
    this.db.prepare("insert into mail_tokens (token_hash, user_id, type, expires_at) values (?, ?, ?, ?)").run(
      sha256Hex(token),
      userId,
      type,
      expires,
    );
  }

  // Spends every unused token of this kind that the user holds.
  endMailTokens(userId: string, type: string): void {
    this.db.prepare("update mail_tokens set used = 1 where user_id = ? and type = ? and used = 0").run(userId, type);
  }

  // Single use: the token is spent whether or not the caller goes on to open a session.
  consumeMailToken(token: string, type: string): string | undefined {
    return this.tx(() => {
      const row = this.db.prepare("select user_id, type, expires_at, used from mail_tokens where token_hash = ?").get(
        sha256Hex(token),
      ) as { user_id: string; type: string; expires_at: number; used: number } | undefined;
      if (!row || row.used || row.type !== type || row.expires_at <= Math.floor(Date.now() / 1000)) return undefined;
      this.db.prepare("update mail_tokens set used = 1 where token_hash = ?").run(sha256Hex(token));
      return row.user_id;
    });
  }

  profiles(): ProfileRow[] {
    return this.db.prepare("select id, naam, email from profiles order by id").all() as unknown as ProfileRow[];
  }

  // For tests standing in for manual database work (a user whose profile row is gone or doubled).
  deleteProfile(id: string): void {
    this.db.prepare("delete from profiles where id = ?").run(id);
  }
}
