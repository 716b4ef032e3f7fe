// Outgoing mail of the local backend: one .eml file per message in the outbox folder.
import { randomToken } from "./crypto.ts";

const TEXTS = {
  signup: {
    subject: "Bevestig je e-mailadres voor Mirelune",
    body: "Hallo,\n\nBevestig je e-mailadres voor je Mirelune-account door deze link te openen:\n\n{link}\n\n" +
      "De link werkt één keer en is een uur geldig. Heb je geen account aangemaakt? Dan kun je deze mail negeren.\n",
  },
  recovery: {
    subject: "Nieuw wachtwoord instellen voor Mirelune",
    body: "Hallo,\n\nJe hebt gevraagd om een nieuw wachtwoord voor je Mirelune-account. Open deze link om het in te stellen:\n\n" +
      "{link}\n\nDe link werkt één keer en is een uur geldig. Heb je dit niet gevraagd? Dan kun je deze mail negeren.\n",
  },
};

// RFC 2047 encoded-word, so the Dutch subject survives any mail reader.
function encodeHeader(value: string): string {
  return /^[\x20-\x7e]*$/.test(value) ? value : `=?UTF-8?B?${btoa(String.fromCharCode(...new TextEncoder().encode(value)))}?=`;
}

export async function writeMail(
  outboxDir: string,
  to: string,
  type: "signup" | "recovery",
  link: string,
): Promise<string> {
  const t = TEXTS[type];
  const id = randomToken(9);
  const message = [
    `From: Mirelune <noreply@mirelune.localhost>`,
    `To: <${to}>`,
    `Subject: ${encodeHeader(t.subject)}`,
    `Date: ${new Date().toUTCString().replace("GMT", "+0000")}`,
    `Message-ID: <${id}@mirelune.localhost>`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: 8bit",
    "",
    t.body.replace("{link}", link),
  ].join("\r\n").replace(/(?<!\r)\n/g, "\r\n");
  await Deno.mkdir(outboxDir, { recursive: true, mode: 0o700 });
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  const file = `${outboxDir}/${stamp}-${type}-${id}.eml`;
  // The link opens a session: readable by the owner only.
  await Deno.writeTextFile(file, message, { mode: 0o600 });
  return file;
}
