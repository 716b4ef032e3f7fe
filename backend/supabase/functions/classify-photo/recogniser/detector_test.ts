import { deepStrictEqual as eq } from "node:assert/strict";
import { decodeCenterNet } from "./detector.ts";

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
  eq(decodeCenterNet(rows), [
    { label: "person", score: 0.9, area: 0.5 },
    { label: "dog", score: 0.5, area: 0.5 },
    { label: "car", score: 0.4, area: 0.5 },
  ]);
});
