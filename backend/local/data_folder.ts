// The local backend's data folder: the signing secret, the publishable key and the account store.
import { newPublishableKey, randomToken } from "./crypto.ts";
import { Store } from "./store.ts";

export interface DataFolder {
  jwtSecret: string;
  anonKey: string;
  store: Store;
}

// Secret files are created once per data folder, readable by the owner only.
async function ownFile(path: string, make: () => string): Promise<string> {
  try {
    const text = (await Deno.readTextFile(path)).trim();
    if (text !== "") {
      await Deno.chmod(path, 0o600);
      return text;
    }
  } catch (e) {
    if (!(e instanceof Deno.errors.NotFound)) throw e;
  }
  const value = make();
  const tmp = `${path}.${randomToken(6)}.tmp`;
  await Deno.writeTextFile(tmp, value + "\n", { mode: 0o600, createNew: true });
  await Deno.rename(tmp, path);
  return value;
}

export async function openDataFolder(dataDir: string): Promise<DataFolder> {
  await Deno.mkdir(dataDir, { recursive: true, mode: 0o700 });
  const jwtSecret = await ownFile(`${dataDir}/jwt-secret`, () => randomToken(32));
  const anonKey = await ownFile(`${dataDir}/publishable-key`, newPublishableKey);
  const store = new Store(`${dataDir}/auth.sqlite`);
  // Password hashes and sessions: the owner's only.
  await Deno.chmod(`${dataDir}/auth.sqlite`, 0o600);
  return { jwtSecret, anonKey, store };
}
