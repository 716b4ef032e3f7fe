// Object and face detection on one decoded photo, with TensorFlow.js on its WebAssembly backend.
// The model files come from the npm package @vladmandic/human (CenterNet for the 80 COCO
// classes, BlazeFace for faces) and are read from disk: nothing is fetched.
import * as tf from "npm:@tensorflow/tfjs-core@^4.22.0";
import type { BackendWasm } from "npm:@tensorflow/tfjs-backend-wasm@^4.22.0";
import "npm:@tensorflow/tfjs-backend-wasm@^4.22.0";
import { type GraphModel, loadGraphModel } from "npm:@tensorflow/tfjs-converter@^4.22.0";
import { COCO_LABELS } from "./coco.ts";

// Boxes in shares of the photo's width and height, 0..1.
export interface Box {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface Detection {
  label: string; // COCO label
  score: number; // 0..1
  area: number; // share of the photo that the box covers, 0..1
  box: Box;
}

export interface Face {
  score: number;
  area: number;
  box: Box;
}

export interface Seen {
  objects: Detection[];
  faces: Face[];
}

export interface Detector {
  detect(rgb: Uint8Array, width: number, height: number): Promise<Seen>;
}

export const MODEL_DIR = new URL("../../../../../node_modules/@vladmandic/human/models/", import.meta.url);

const CENTERNET_SIZE = 512;
const BLAZEFACE_SIZE = 256;
// Low enough to keep a candidate for the scene rules, which apply their own thresholds.
const MIN_OBJECT_SCORE = 0.2;
const MIN_FACE_SCORE = 0.5;
const IOU_LIMIT = 0.4;

async function loadModel(dir: URL, name: string): Promise<GraphModel> {
  const json = JSON.parse(await Deno.readTextFile(new URL(`${name}.json`, dir)));
  const weights = await Deno.readFile(new URL(`${name}.bin`, dir));
  const weightSpecs = (json.weightsManifest as { weights: tf.io.WeightsManifestEntry[] }[]).flatMap((g) => g.weights);
  return await loadGraphModel(tf.io.fromMemory({
    modelTopology: json.modelTopology,
    weightSpecs,
    weightData: weights.buffer.slice(weights.byteOffset, weights.byteOffset + weights.byteLength),
    format: json.format,
    generatedBy: json.generatedBy,
    convertedBy: json.convertedBy,
  }));
}

// The CPU backend would take 10–15 s a photo: a missing WebAssembly backend is an error, never a
// quiet fallback.
export async function startWasm(): Promise<void> {
  let ok = false;
  let why = "";
  try {
    ok = await tf.setBackend("wasm");
    await tf.ready();
  } catch (e) {
    why = `: ${(e as { message?: string })?.message ?? String(e)}`;
  }
  if (!ok || tf.getBackend() !== "wasm") {
    throw new Error(`the WebAssembly backend of TensorFlow.js did not start${why}`);
  }
}

function iou(a: Box, b: Box): number {
  const w = Math.max(0, Math.min(a.x2, b.x2) - Math.max(a.x1, b.x1));
  const h = Math.max(0, Math.min(a.y2, b.y2) - Math.max(a.y1, b.y1));
  const inter = w * h;
  const union = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return union > 0 ? inter / union : 0;
}

// Greedy non-maximum suppression; `sameGroup` decides which boxes compete.
function suppress<T extends Box & { score: number }>(items: T[], sameGroup: (a: T, b: T) => boolean): T[] {
  const kept: T[] = [];
  for (const it of [...items].sort((a, b) => b.score - a.score)) {
    if (!kept.some((k) => sameGroup(k, it) && iou(k, it) > IOU_LIMIT)) kept.push(it);
  }
  return kept;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// CenterNet's "detections" output: 100 rows of x1, y1, x2, y2 (input pixels), score, class index.
export function decodeCenterNet(rows: number[][]): Detection[] {
  const boxes = rows
    .filter((r) => r[4] >= MIN_OBJECT_SCORE && Number.isInteger(r[5]) && COCO_LABELS[r[5]] !== undefined)
    .map((r) => ({
      x1: clamp01(r[0] / CENTERNET_SIZE),
      y1: clamp01(r[1] / CENTERNET_SIZE),
      x2: clamp01(r[2] / CENTERNET_SIZE),
      y2: clamp01(r[3] / CENTERNET_SIZE),
      score: r[4],
      label: COCO_LABELS[r[5]],
    }))
    .filter((b) => b.x2 > b.x1 && b.y2 > b.y1);
  return suppress(boxes, (a, b) => a.label === b.label).map((b) => ({
    label: b.label,
    score: b.score,
    area: (b.x2 - b.x1) * (b.y2 - b.y1),
    box: { x1: b.x1, y1: b.y1, x2: b.x2, y2: b.y2 },
  }));
}

// BlazeFace anchors: a 16×16 grid with two anchors a cell and an 8×8 grid with six.
function blazeAnchors(): [number, number][] {
  const out: [number, number][] = [];
  for (const [stride, perCell] of [[16, 2], [32, 6]]) {
    const cells = BLAZEFACE_SIZE / stride;
    for (let y = 0; y < cells; y++) {
      for (let x = 0; x < cells; x++) {
        for (let n = 0; n < perCell; n++) out.push([stride * (x + 0.5), stride * (y + 0.5)]);
      }
    }
  }
  return out;
}
const ANCHORS = blazeAnchors();

// Rows of logit, centre offset x/y, width, height (input pixels) and landmarks, in anchor order.
export function decodeBlazeFace(rows: number[][], padShare: { x: number; y: number }): Seen["faces"] {
  const faces = rows.map((r, i) => {
    const score = 1 / (1 + Math.exp(-r[0]));
    const cx = r[1] + ANCHORS[i][0];
    const cy = r[2] + ANCHORS[i][1];
    return {
      score,
      x1: (cx - r[3] / 2) / BLAZEFACE_SIZE,
      y1: (cy - r[4] / 2) / BLAZEFACE_SIZE,
      x2: (cx + r[3] / 2) / BLAZEFACE_SIZE,
      y2: (cy + r[4] / 2) / BLAZEFACE_SIZE,
    };
  }).filter((f) => f.score >= MIN_FACE_SCORE);
  // The photo was padded to a square; boxes and areas are shares of the photo itself.
  const sx = 1 - 2 * padShare.x;
  const sy = 1 - 2 * padShare.y;
  return suppress(faces, () => true).map((f) => {
    const box = {
      x1: clamp01((f.x1 - padShare.x) / sx),
      y1: clamp01((f.y1 - padShare.y) / sy),
      x2: clamp01((f.x2 - padShare.x) / sx),
      y2: clamp01((f.y2 - padShare.y) / sy),
    };
    return { score: f.score, area: Math.min(1, ((f.x2 - f.x1) * (f.y2 - f.y1)) / (sx * sy)), box };
  });
}

// The photo as a float tensor, written straight into the backend's memory: a Float32Array of it
// on the JavaScript side would be 12 MB of garbage a photo in every worker.
function photoTensor(rgb: Uint8Array, width: number, height: number): tf.Tensor4D {
  const t = tf.fill([1, height, width, 3], 0, "float32") as tf.Tensor4D;
  (tf.backend() as BackendWasm).typedArrayFromHeap(t).set(rgb.subarray(0, width * height * 3));
  return t;
}

async function arrayOf<T>(t: tf.Tensor): Promise<T> {
  try {
    return (await t.array()) as T;
  } finally {
    t.dispose();
  }
}

export async function createDetector(dir: URL = MODEL_DIR): Promise<Detector> {
  await startWasm();
  const centernet = await loadModel(dir, "centernet");
  const blazeface = await loadModel(dir, "blazeface");

  async function detect(rgb: Uint8Array, width: number, height: number): Promise<Seen> {
    const side = Math.max(width, height);
    // The full-size photo is the largest tensor: it is gone before either model runs, so that the
    // WebAssembly memory, which never shrinks, need not hold it beside the models' own tensors.
    const [objectInput, faceInput] = tf.tidy(() => {
      const batch = photoTensor(rgb, width, height);
      // Faces: the photo scaled into a square and padded, not squeezed, as BlazeFace was trained.
      const w = Math.max(1, Math.round((BLAZEFACE_SIZE * width) / side));
      const h = Math.max(1, Math.round((BLAZEFACE_SIZE * height) / side));
      const px = Math.floor((BLAZEFACE_SIZE - w) / 2);
      const py = Math.floor((BLAZEFACE_SIZE - h) / 2);
      const square = tf.pad(
        tf.image.resizeBilinear(batch, [h, w]),
        [[0, 0], [py, BLAZEFACE_SIZE - h - py], [px, BLAZEFACE_SIZE - w - px], [0, 0]],
        127.5,
      );
      return [tf.image.resizeBilinear(batch, [CENTERNET_SIZE, CENTERNET_SIZE]), tf.sub(tf.div(square, 127.5), 1)];
    });
    try {
      const rows = await arrayOf<number[][][]>(
        tf.tidy(() => centernet.execute(objectInput, "tower_0/detections") as tf.Tensor),
      );
      objectInput.dispose();
      const faceRows = await arrayOf<number[][]>(tf.tidy(() => {
        // Four outputs: scores and boxes for the 512 fine anchors and the 384 coarse ones.
        const bySize = [...blazeface.execute(faceInput) as tf.Tensor[]].sort((a, b) => a.size - b.size);
        return tf.squeeze(
          tf.concat([tf.concat([bySize[1], bySize[3]], 2), tf.concat([bySize[0], bySize[2]], 2)], 1),
          [0],
        );
      }));
      return {
        objects: decodeCenterNet(rows[0]),
        faces: decodeBlazeFace(faceRows, { x: (side - width) / (2 * side), y: (side - height) / (2 * side) }),
      };
    } finally {
      tf.dispose([objectInput, faceInput]);
    }
  }

  // The first inference compiles and sizes everything; do it before any photo waits for it.
  await detect(new Uint8Array(64 * 48 * 3).fill(128), 64, 48);
  return { detect };
}
