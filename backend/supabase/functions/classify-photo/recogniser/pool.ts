// The recogniser provider: a small pool of Deno workers, each holding its own models, so that
// photos that arrive together are looked at on two cores at once.
import type { Provider } from "../provider.ts";
import { categoriesFromPrompt, type ColourStats, offlineAnswer } from "../offline.ts";
import type { Seen } from "./detector.ts";
import type { Features } from "./features.ts";
import { describeScene } from "./scene.ts";

export interface WorkerJob {
  id: number;
  image: Uint8Array;
}

export type WorkerAnswer =
  | { type: "ready" }
  | { type: "broken"; error: string }
  | { type: "seen"; id: number; seen: Seen; colour: ColourStats; features: Features }
  | { type: "undecodable"; id: number }
  | { type: "failed"; id: number; error: string };

export interface RecogniserOptions {
  // Most workers at once; by default from the cores and the free memory.
  maxWorkers?: number;
  // A photo not looked at within this time (queueing included) gets the colour answer, with the
  // colour classifier's low confidence.
  timeoutMs?: number;
  log?: (line: string) => void;
}

export interface Recogniser {
  provider: Provider;
  workers(): number;
  close(): void;
}

// What one worker holds once warm (models, WebAssembly memory, its own JavaScript heap), rounded up.
export const WORKER_BYTES = 256 * 1024 * 1024;
// Each worker holds its own models (about 185 MB with its WebAssembly memory and JavaScript heap)
// and looks at three photos a second: two keep well ahead of what the program needs, and the
// other two of the four photos it asks at once wait a moment in the queue.
// MIRELUNE_RECOGNISER_WORKERS raises the limit for more speed at that memory's cost.
const MOST_WORKERS = 2;
export const DEFAULT_TIMEOUT_MS = 30_000;

export function poolSize(cores: number, availableBytes: number): number {
  const byMemory = Math.floor((availableBytes - 512 * 1024 * 1024) / WORKER_BYTES);
  return Math.max(1, Math.min(MOST_WORKERS, cores, byMemory));
}

function defaultPoolSize(): number {
  let available = MOST_WORKERS * WORKER_BYTES + 512 * 1024 * 1024;
  try {
    available = Deno.systemMemoryInfo().available;
  } catch { /* not allowed to look: assume enough */ }
  return poolSize(navigator.hardwareConcurrency || 1, available);
}

type Looked = { seen: Seen; colour: ColourStats; features: Features } | undefined;

interface Job {
  id: number;
  image: Uint8Array;
  done: (r: Looked) => void;
}

interface Slot {
  worker: Worker;
  ready: boolean;
  job?: Job;
}

export function startRecogniser(opts: RecogniserOptions = {}): Promise<Recogniser> {
  let max = opts.maxWorkers ?? defaultPoolSize();
  const timeoutMs = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const log = opts.log ?? (() => {});
  const slots: Slot[] = [];
  const queue: Job[] = [];
  let nextId = 1;
  let closed = false;

  function retire(slot: Slot) {
    slot.worker.terminate();
    const i = slots.indexOf(slot);
    if (i >= 0) slots.splice(i, 1);
    slot.job?.done(undefined);
    slot.job = undefined;
  }

  function dispatch() {
    for (const slot of slots) {
      if (queue.length === 0) return;
      if (!slot.ready || slot.job) continue;
      const job = queue.shift()!;
      slot.job = job;
      const copy = job.image.slice();
      slot.worker.postMessage({ id: job.id, image: copy } satisfies WorkerJob, [copy.buffer]);
    }
    // Everyone busy and photos waiting: one more worker, up to the limit.
    if (queue.length > 0 && !closed && slots.length < max && slots.every((s) => s.ready)) spawn();
  }

  function spawn(start?: { ok: () => void; fail: (e: Error) => void }) {
    // Only the first worker's start decides whether the recogniser starts at all.
    let onFirst = start;
    const slot: Slot = {
      worker: new Worker(new URL("./worker.ts", import.meta.url).href, { type: "module" }),
      ready: false,
    };
    slots.push(slot);
    slot.worker.onmessage = (e: MessageEvent<WorkerAnswer>) => {
      const m = e.data;
      if (m.type === "ready") {
        slot.ready = true;
        // Workers are threads of this process: the growth of its resident size is what they cost.
        log(
          `recogniser worker ${slots.length} of at most ${max} is ready (process resident size ${
            Math.round(Deno.memoryUsage().rss / 1048576)
          } MB)`,
        );
        onFirst?.ok();
        onFirst = undefined;
      } else if (m.type === "broken") {
        log(`recogniser worker failed to start: ${m.error}`);
        retire(slot);
        // What failed once (memory, a missing file) fails again: no more workers than are running.
        max = slots.length;
        if (max === 0) { for (const j of queue.splice(0)) j.done(undefined); }
        onFirst?.fail(new Error(m.error));
        onFirst = undefined;
      } else {
        const job = slot.job;
        slot.job = undefined;
        if (job && job.id === m.id) {
          if (m.type === "failed") log(`recogniser failed on a photo: ${m.error}`);
          job.done(m.type === "seen" ? { seen: m.seen, colour: m.colour, features: m.features } : undefined);
        }
      }
      dispatch();
    };
    slot.worker.onerror = (e: ErrorEvent) => {
      e.preventDefault();
      log(`recogniser worker stopped: ${e.message}`);
      retire(slot);
      onFirst?.fail(new Error(e.message));
      onFirst = undefined;
      dispatch();
    };
  }

  function look(image: Uint8Array): Promise<Looked> {
    return new Promise((resolve) => {
      let settled = false;
      const job: Job = {
        id: nextId++,
        image,
        done: (r) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          resolve(r);
        },
      };
      const timer = setTimeout(() => {
        const i = queue.indexOf(job);
        if (i >= 0) queue.splice(i, 1);
        // A worker that needs this long is stuck; a fresh one takes its place when needed.
        const slot = slots.find((s) => s.job === job);
        log(`recogniser gave no answer within ${Math.round(timeoutMs / 1000)} s; answering from the colours`);
        if (slot) retire(slot);
        job.done(undefined);
        dispatch();
      }, timeoutMs);
      if (closed || max === 0) return job.done(undefined);
      queue.push(job);
      dispatch();
    });
  }

  const provider: Provider = async ({ image, prompt }) => {
    const looked = await look(image);
    // Not decodable: the colour classifier says so too, unless it can read the bytes (a plain
    // BMP). No answer in time: the colours answer, with their own low confidence.
    if (!looked) return offlineAnswer(image, prompt);
    const scene = describeScene(looked.seen, looked.colour, looked.features, categoriesFromPrompt(prompt));
    // No model is asked, so no tokens are spent.
    return {
      ok: true,
      output: `Categorie: ${scene.category} | Naam: ${scene.name}`,
      tokens_used: 0,
      confidence: scene.confidence,
    };
  };

  return new Promise((resolve, reject) => {
    spawn({
      ok: () =>
        resolve({
          provider,
          workers: () => slots.length,
          close() {
            closed = true;
            for (const s of [...slots]) retire(s);
            for (const j of queue.splice(0)) j.done(undefined);
          },
        }),
      fail: (e) => {
        closed = true;
        reject(new Error(`the recogniser could not start: ${e.message}`));
      },
    });
  });
}
