import { deepStrictEqual as eq, ok } from "node:assert/strict";
import * as tf from "npm:@tensorflow/tfjs-core@^4.22.0";
import { createDetector, decodeBlazeFace, decodeCenterNet } from "./detector.ts";

Deno.test("detector rows: duplicates of one label merge, other labels and clamped boxes stay, junk goes", () => {
  const rows = [
    [0, 0, 256, 512, 0.9, 0], // person, left half
    [10, 0, 256, 500, 0.6, 0], // the same person again
    [0, 0, 256, 512, 0.5, 16], // a dog in the same place: another label, kept
    [-40, 256, 600, 512, 0.4, 2], // a car past the edges: clamped to the lower half
    [0, 0, 10, 10, 0.1, 14], // too weak
    [0, 0, 100, 100, 0.8, NaN], // no class
    [0, 0, 100, 100, 0.8, 80], // no such class
    [50, 50, 50, 90, 0.8, 14], // no area
  ];
  const left = { x1: 0, y1: 0, x2: 0.5, y2: 1 };
  eq(decodeCenterNet(rows), [
    { label: "person", score: 0.9, area: 0.5, box: left },
    { label: "dog", score: 0.5, area: 0.5, box: left },
    { label: "car", score: 0.4, area: 0.5, box: { x1: 0, y1: 0.5, x2: 1, y2: 1 } },
  ]);
});

Deno.test("face boxes are shares of the photo, not of the padded square it was looked at in", () => {
  // 896 anchors, two to a cell of 16 px: anchor 256 is cell (0, 8), centred at (8, 136) in the 256
  // square. It holds a sure 32×32 face.
  const rows = Array.from({ length: 896 }, () => [-10, 0, 0, 0, 0]);
  rows[256] = [10, 0, 0, 32, 32];
  // A landscape photo padded above and below by a quarter of the square each.
  const [face, ...more] = decodeBlazeFace(rows, { x: 0, y: 0.25 });
  eq(more, []);
  ok(face.score > 0.99);
  eq(face.box, { x1: 0, y1: (120 / 256 - 0.25) / 0.5, x2: 24 / 256, y2: (152 / 256 - 0.25) / 0.5 });
  // Its area is counted against the photo's half of the square.
  ok(Math.abs(face.area - (32 * 32) / (256 * 256) / 0.5) < 1e-9, String(face.area));
});

Deno.test("a photo leaves no tensor behind: the worker's memory holds the models and nothing more", async () => {
  const detector = await createDetector();
  const held = tf.memory().numTensors;
  // A 1024 × 768 grey photo with a darker block, the program's largest upload.
  const rgb = new Uint8Array(1024 * 768 * 3).fill(160);
  for (let y = 200; y < 500; y++) rgb.fill(40, (y * 1024 + 300) * 3, (y * 1024 + 700) * 3);
  for (let i = 0; i < 2; i++) {
    const seen = await detector.detect(rgb, 1024, 768);
    ok(Array.isArray(seen.objects) && Array.isArray(seen.faces));
    eq(tf.memory().numTensors, held, `after photo ${i + 1}`);
  }
});
