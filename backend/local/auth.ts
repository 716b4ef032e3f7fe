// The /auth/v1 routes, answering as the hosted Supabase Auth service does.
import { randomUUID } from "node:crypto";
import { hashPassword, isObject, randomToken, signJwt, verifyJwt, type JwtClaims, verifyPassword } from "./crypto.ts";
import { bearerToken, HttpError, json, readJsonObject } from "./http.ts";
import type { Store, UserRow } from "./store.ts";
import { writeMail } from "./mail.ts";
import type { RateLimiter } from "./limits.ts";

// The hosted service's default lifetime of an access token; `--token-lifetime` shortens it.
export const ACCESS_TOKEN_SECONDS = 3600;
const MAIL_TOKEN_SECONDS = 3600;
const AUTH_BODY_LIMIT = 64 * 1024;
const MIN_PASSWORD = 6;
const MAX_PASSWORD = 72;

export interface AuthContext {
  store: Store;
  jwtSecret: string;
  baseUrl: () => string;
  confirmSignups: boolean;
  accessTokenSeconds: number;
  passwordIterations: number;
  outboxDir: string;
  redirectAllow: string[];
  now: () => number; // milliseconds
  log: (line: string) => void;
  signInsPerClient: RateLimiter;
  signInsPerAddress: RateLimiter;
  resetMailsPerClient: RateLimiter;
  resetMailsPerAddress: RateLimiter;
}

// The version of the error form that the service speaks, sent with every answer; the official
// client reads error codes from the body only when it sees this.
export const API_VERSION = "2024-01-01";

export function nowSeconds(ctx: AuthContext): number {
  return Math.floor(ctx.now() / 1000);
}

// The two error body forms of the service: the current one when the client names an API version.
export function authError(
  req: Request,
  status: number,
  code: string,
  message: string,
  extra: Record<string, unknown> = {},
): Response {
  const headers = { "x-sb-error-code": code, "x-supabase-api-version": API_VERSION };
  if (req.headers.has("x-supabase-api-version")) return json(status, { code, message, ...extra }, headers);
  return json(status, { code: status, error_code: code, msg: message, ...extra }, headers);
}

const rateLimited = () => new HttpError(429, "over_request_rate_limit", "Request rate limit reached");
// The service's answer when a mail was asked for again too soon.
const mailTooSoon = (waitMs: number) =>
  new HttpError(
    429,
    "over_email_send_rate_limit",
    `For security purposes, you can only request this after ${Math.max(1, Math.ceil(waitMs / 1000))} seconds.`,
  );

function userJson(u: UserRow, identities = true): Record<string, unknown> {
  const metadata = parseMetadata(u.raw_user_meta_data);
  const identity = {
    identity_id: u.id,
    id: u.id,
    user_id: u.id,
    identity_data: { email: u.email, email_verified: u.email_confirmed_at !== null, phone_verified: false, sub: u.id },
    provider: "email",
    last_sign_in_at: u.last_sign_in_at ?? u.created_at,
    created_at: u.created_at,
    updated_at: u.updated_at,
    email: u.email,
  };
  const out: Record<string, unknown> = {
    id: u.id,
    aud: "authenticated",
    role: "authenticated",
    email: u.email,
    phone: "",
  };
  if (u.email_confirmed_at) out.email_confirmed_at = u.email_confirmed_at;
  if (u.confirmation_sent_at) out.confirmation_sent_at = u.confirmation_sent_at;
  if (u.email_confirmed_at) out.confirmed_at = u.email_confirmed_at;
  if (u.recovery_sent_at) out.recovery_sent_at = u.recovery_sent_at;
  if (u.last_sign_in_at) out.last_sign_in_at = u.last_sign_in_at;
  out.app_metadata = { provider: "email", providers: ["email"] };
  out.user_metadata = metadata;
  out.identities = identities ? [identity] : [];
  out.created_at = u.created_at;
  out.updated_at = u.updated_at;
  out.is_anonymous = false;
  return out;
}

function parseMetadata(raw: string): Record<string, unknown> {
  try {
    const v = JSON.parse(raw);
    return isObject(v) ? v : {};
  } catch {
    return {};
  }
}

function issueSession(ctx: AuthContext, user: UserRow, sessionId: string, refreshToken: string) {
  const iat = nowSeconds(ctx);
  const exp = iat + ctx.accessTokenSeconds;
  const claims: JwtClaims = {
    aud: "authenticated",
    exp,
    iat,
    iss: `${ctx.baseUrl()}/auth/v1`,
    sub: user.id,
    email: user.email,
    phone: "",
    app_metadata: { provider: "email", providers: ["email"] },
    user_metadata: parseMetadata(user.raw_user_meta_data),
    role: "authenticated",
    aal: "aal1",
    amr: [{ method: "password", timestamp: iat }],
    session_id: sessionId,
    is_anonymous: false,
  };
  return {
    access_token: signJwt(claims, ctx.jwtSecret),
    token_type: "bearer",
    expires_in: ctx.accessTokenSeconds,
    expires_at: exp,
    refresh_token: refreshToken,
    user: userJson(user),
  };
}

function openSession(ctx: AuthContext, user: UserRow) {
  const refresh = randomToken();
  const sessionId = ctx.store.createSession(user.id, refresh);
  const signedIn = ctx.store.updateUser(user.id, { last_sign_in_at: new Date(ctx.now()).toISOString() });
  return issueSession(ctx, signedIn, sessionId, refresh);
}

function text(body: Record<string, unknown>, key: string): string | undefined {
  const v = body[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "string") throw new HttpError(400, "validation_failed", `${key} must be a string`);
  return v;
}

function normaliseEmail(email: string): string {
  return email.trim().toLowerCase();
}

function checkEmail(email: string): void {
  if (email.length > 255 || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) {
    throw new HttpError(400, "validation_failed", "Unable to validate email address: invalid format");
  }
}

function checkPassword(password: string): void {
  if ([...password].length < MIN_PASSWORD) {
    throw new HttpError(422, "weak_password", `Password should be at least ${MIN_PASSWORD} characters.`, {
      weak_password: { reasons: ["length"] },
    });
  }
  if (new TextEncoder().encode(password).length > MAX_PASSWORD) {
    throw new HttpError(400, "validation_failed", `Password cannot be longer than ${MAX_PASSWORD} characters`);
  }
}

// A mail link may only lead back to this server or to an address the operator allowed, since it
// carries a session; anything else falls back to the site address, as the hosted service does.
export function safeRedirect(ctx: AuthContext, wanted: string | null, fallbackPath: string): string {
  const fallback = `${ctx.baseUrl()}${fallbackPath}`;
  if (!wanted) return fallback;
  let url: URL;
  try {
    url = new URL(wanted);
  } catch {
    return fallback;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return fallback;
  if (url.origin === new URL(ctx.baseUrl()).origin) return url.href;
  if (ctx.redirectAllow.some((prefix) => prefix !== "" && url.href.startsWith(prefix))) return url.href;
  return fallback;
}

async function sendMail(ctx: AuthContext, user: UserRow, type: "signup" | "recovery", redirectTo: string) {
  const token = randomToken(32);
  // A newer reset link ends the older ones: only the last mail can set the password.
  if (type === "recovery") ctx.store.endMailTokens(user.id, type);
  ctx.store.addMailToken(user.id, type, token, MAIL_TOKEN_SECONDS);
  const link = `${ctx.baseUrl()}/auth/v1/verify?token=${encodeURIComponent(token)}&type=${type}&redirect_to=${
    encodeURIComponent(redirectTo)
  }`;
  const file = await writeMail(ctx.outboxDir, user.email, type, link);
  ctx.log(`mail (${type === "signup" ? "bevestiging" : "wachtwoordherstel"}) aan ${user.email}: ${link}  [${file}]`);
  const now = new Date(ctx.now()).toISOString();
  return ctx.store.updateUser(user.id, type === "signup" ? { confirmation_sent_at: now } : { recovery_sent_at: now });
}

// The user that a sign-up of an address already taken answers with: the caller's address and
// data, just mailed, never confirmed or signed in.
function callersOwn(ctx: AuthContext, id: string, email: string, data: Record<string, unknown>): UserRow {
  const now = new Date(ctx.now()).toISOString();
  return {
    id,
    email,
    password_hash: "",
    raw_user_meta_data: JSON.stringify(data),
    email_confirmed_at: null,
    confirmation_sent_at: now,
    recovery_sent_at: null,
    last_sign_in_at: null,
    created_at: now,
    updated_at: now,
  };
}

async function signup(req: Request, ctx: AuthContext, url: URL, client: string): Promise<Response> {
  if (!ctx.signInsPerClient.take(client)) throw rateLimited();
  const body = await readJsonObject(req, AUTH_BODY_LIMIT);
  const rawEmail = text(body, "email");
  const password = text(body, "password");
  const data = body.data ?? {};
  if (!isObject(data)) throw new HttpError(400, "validation_failed", "data must be an object");
  if (rawEmail === undefined || rawEmail.trim() === "") {
    throw new HttpError(400, "validation_failed", "To signup, please provide your email");
  }
  const email = normaliseEmail(rawEmail);
  checkEmail(email);
  if (password === undefined || password === "") {
    throw new HttpError(422, "validation_failed", "Signup requires a valid password");
  }
  checkPassword(password);

  const redirectTo = safeRedirect(ctx, url.searchParams.get("redirect_to"), "/bevestigd.html");
  const existing = ctx.store.userByEmail(email);
  if (existing) {
    if (existing.email_confirmed_at !== null) {
      if (!ctx.confirmSignups) throw new HttpError(422, "user_already_exists", "User already registered");
      // Answer like a fresh sign-up so the address cannot be probed; the empty identities tell.
      // Only what the caller sent goes back: the owner's name, confirmation and sign-ins are
      // not the caller's to see. The hash costs the time a fresh sign-up takes.
      await hashPassword(password, ctx.passwordIterations);
      return json(200, userJson(callersOwn(ctx, randomUUID(), email, data), false));
    }
    // Unconfirmed: the mail goes out again, but the account stays as first signed up. Taking the
    // new password would let whoever signs up second hold the account that the first person's
    // confirmation link then confirms. The answer, too, holds only what the caller sent.
    await sendMail(ctx, existing, "signup", redirectTo);
    return json(200, userJson(callersOwn(ctx, existing.id, email, data)));
  }

  const hash = await hashPassword(password, ctx.passwordIterations);
  let user: UserRow;
  try {
    user = ctx.store.createUser(email, hash, data, !ctx.confirmSignups);
  } catch (e) {
    // Two sign-ups of one address at the same moment: the second meets the unique index.
    if (String(e).includes("UNIQUE")) throw new HttpError(422, "user_already_exists", "User already registered");
    throw e;
  }
  if (ctx.confirmSignups) {
    const mailed = await sendMail(ctx, user, "signup", redirectTo);
    return json(200, userJson(mailed));
  }
  return json(200, openSession(ctx, user));
}

async function token(req: Request, ctx: AuthContext, url: URL, client: string): Promise<Response> {
  const grant = url.searchParams.get("grant_type");
  if (grant === "password" && !ctx.signInsPerClient.take(client)) throw rateLimited();
  const body = await readJsonObject(req, AUTH_BODY_LIMIT);
  if (grant === "password") {
    const rawEmail = text(body, "email");
    const password = text(body, "password");
    if (rawEmail === undefined || password === undefined) {
      throw new HttpError(400, "validation_failed", "missing email or phone");
    }
    // Before the password is looked at, so the right one is refused too once the limit is met.
    if (!ctx.signInsPerAddress.take(normaliseEmail(rawEmail))) throw rateLimited();
    const user = ctx.store.userByEmail(normaliseEmail(rawEmail));
    // Unknown addresses cost a hash too, so timing does not tell which addresses exist.
    const ok = user
      ? await verifyPassword(password, user.password_hash)
      : (await hashPassword(password, ctx.passwordIterations), false);
    if (!user || !ok) throw new HttpError(400, "invalid_credentials", "Invalid login credentials");
    if (user.email_confirmed_at === null) throw new HttpError(400, "email_not_confirmed", "Email not confirmed");
    return json(200, openSession(ctx, user));
  }
  if (grant === "refresh_token") {
    const refresh = text(body, "refresh_token");
    if (refresh === undefined || refresh === "") {
      throw new HttpError(400, "validation_failed", "Refresh Token is required");
    }
    const next = randomToken();
    const rotated = ctx.store.rotateRefreshToken(refresh, next);
    if (!rotated.ok) {
      if (rotated.why === "already_used") {
        throw new HttpError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      }
      throw new HttpError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    }
    const user = ctx.store.userById(rotated.userId)!;
    return json(200, issueSession(ctx, user, rotated.sessionId, next));
  }
  throw new HttpError(400, "unsupported_grant_type", "unsupported_grant_type");
}

async function recover(req: Request, ctx: AuthContext, url: URL, client: string): Promise<Response> {
  const clientWait = ctx.resetMailsPerClient.spend(client);
  if (clientWait > 0) throw mailTooSoon(clientWait);
  const body = await readJsonObject(req, AUTH_BODY_LIMIT);
  const rawEmail = text(body, "email");
  if (rawEmail === undefined || rawEmail.trim() === "") {
    throw new HttpError(400, "validation_failed", "Password recovery requires an email");
  }
  const email = normaliseEmail(rawEmail);
  checkEmail(email);
  const addressWait = ctx.resetMailsPerAddress.spend(email);
  if (addressWait > 0) throw mailTooSoon(addressWait);
  const user = ctx.store.userByEmail(email);
  if (user) {
    await sendMail(ctx, user, "recovery", safeRedirect(ctx, url.searchParams.get("redirect_to"), "/reset-wachtwoord.html"));
  }
  return json(200, {});
}

interface Caller {
  user: UserRow;
  claims: JwtClaims;
}

function requireUser(req: Request, ctx: AuthContext): Caller {
  const tokenText = bearerToken(req);
  if (tokenText === undefined) {
    throw new HttpError(401, "no_authorization", "This endpoint requires a valid Bearer token");
  }
  const result = verifyJwt(tokenText, ctx.jwtSecret, nowSeconds(ctx));
  if (!result.ok) {
    throw new HttpError(403, "bad_jwt", `invalid JWT: unable to parse or verify signature, ${result.detail}`);
  }
  const user = typeof result.claims.sub === "string" ? ctx.store.userById(result.claims.sub) : undefined;
  if (!user) throw new HttpError(403, "user_not_found", "User from sub claim in JWT does not exist");
  const sid = result.claims.session_id;
  if (typeof sid !== "string" || !ctx.store.sessionExists(sid)) {
    throw new HttpError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  }
  return { user, claims: result.claims };
}

async function updateUser(req: Request, ctx: AuthContext): Promise<Response> {
  const caller = requireUser(req, ctx);
  const body = await readJsonObject(req, AUTH_BODY_LIMIT);
  const password = text(body, "password");
  const email = text(body, "email");
  const data = body.data;
  if (data !== undefined && data !== null && !isObject(data)) {
    throw new HttpError(400, "validation_failed", "data must be an object");
  }
  if (email !== undefined && normaliseEmail(email) !== caller.user.email) {
    throw new HttpError(422, "validation_failed", "Changing the e-mail address is not supported by the local backend");
  }
  const fields: Parameters<Store["updateUser"]>[1] = {};
  if (password !== undefined) {
    checkPassword(password);
    if (await verifyPassword(password, caller.user.password_hash)) {
      throw new HttpError(422, "same_password", "New password should be different from the old password.");
    }
    fields.password_hash = await hashPassword(password, ctx.passwordIterations);
  }
  if (isObject(data)) {
    fields.raw_user_meta_data = JSON.stringify({ ...parseMetadata(caller.user.raw_user_meta_data), ...data });
  }
  return json(200, userJson(ctx.store.updateUser(caller.user.id, fields)));
}

function logout(req: Request, ctx: AuthContext, url: URL): Response {
  const caller = requireUser(req, ctx);
  const scope = url.searchParams.get("scope") ?? "global";
  if (scope !== "global" && scope !== "local" && scope !== "others") {
    throw new HttpError(400, "validation_failed", "Unsupported logout scope");
  }
  ctx.store.endSessions(caller.user.id, scope, caller.claims.session_id as string);
  return new Response(null, { status: 204 });
}

// The mail link: spends the token and sends the browser on with the session in the fragment.
function verify(ctx: AuthContext, url: URL): Response {
  const type = url.searchParams.get("type") ?? "";
  const tokenText = url.searchParams.get("token") ?? "";
  const fallback = type === "recovery" ? "/reset-wachtwoord.html" : "/bevestigd.html";
  const redirectTo = safeRedirect(ctx, url.searchParams.get("redirect_to"), fallback);
  const target = new URL(redirectTo);
  const userId = (type === "signup" || type === "recovery") && tokenText !== ""
    ? ctx.store.consumeMailToken(tokenText, type)
    : undefined;
  let fragment: URLSearchParams;
  if (!userId) {
    fragment = new URLSearchParams({
      error: "access_denied",
      error_code: "otp_expired",
      error_description: "Email link is invalid or has expired",
    });
  } else {
    let user = ctx.store.userById(userId)!;
    if (user.email_confirmed_at === null) {
      user = ctx.store.updateUser(user.id, { email_confirmed_at: new Date(ctx.now()).toISOString() });
    }
    const s = openSession(ctx, user);
    fragment = new URLSearchParams({
      access_token: s.access_token,
      expires_at: String(s.expires_at),
      expires_in: String(s.expires_in),
      refresh_token: s.refresh_token,
      token_type: "bearer",
      type,
    });
  }
  target.hash = fragment.toString();
  return new Response(null, { status: 303, headers: { location: target.href, "cache-control": "no-store" } });
}

export async function handleAuth(
  req: Request,
  ctx: AuthContext,
  url: URL,
  path: string,
  client = "",
): Promise<Response> {
  const res = await answerAuth(req, ctx, url, path, client);
  res.headers.set("x-supabase-api-version", API_VERSION);
  return res;
}

async function answerAuth(req: Request, ctx: AuthContext, url: URL, path: string, client: string): Promise<Response> {
  try {
    const method = req.method;
    if (path === "/signup" && method === "POST") return await signup(req, ctx, url, client);
    if (path === "/token" && method === "POST") return await token(req, ctx, url, client);
    if (path === "/recover" && method === "POST") return await recover(req, ctx, url, client);
    if (path === "/logout" && method === "POST") return logout(req, ctx, url);
    if (path === "/user" && method === "GET") return json(200, userJson(requireUser(req, ctx).user));
    if (path === "/user" && method === "PUT") return await updateUser(req, ctx);
    if (path === "/verify" && method === "GET") return verify(ctx, url);
    if (path === "/health" && method === "GET") {
      return json(200, { version: "local", name: "GoTrue", description: "Mirelune local backend" });
    }
    const known = ["/signup", "/token", "/recover", "/logout", "/user", "/verify", "/health"].includes(path);
    return known
      ? authError(req, 405, "method_not_allowed", "Method not allowed")
      : authError(req, 404, "not_found", "Not found");
  } catch (e) {
    if (e instanceof HttpError) return authError(req, e.status, e.code, e.message, e.extra);
    throw e;
  }
}
