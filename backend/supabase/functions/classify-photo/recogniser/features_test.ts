// The image measures on small synthetic images, each made to show one thing plainly.
import { deepStrictEqual as eq, ok } from "node:assert/strict";
import { featuresOf } from "./features.ts";
import { settingOf } from "./setting.ts";

const W = 320, H = 240;
type Paint = (x: number, y: number, noise: () => number) => [number, number, number];

function image(paint: Paint): Uint8Array {
  let seed = 12345;
  // A fixed pseudo-random sequence: grain and texture without flakiness.
  const noise = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff) * 2 - 1;
  const rgb = new Uint8Array(W * H * 3);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [r, g, b] = paint(x, y, noise);
      rgb.set([r, g, b].map((v) => Math.max(0, Math.min(255, Math.round(v)))), (y * W + x) * 3);
    }
  }
  return rgb;
}

const shapes: Paint = (x, y) => {
  const inBox = (x > 40 && x < 120 && y > 50 && y < 150) || (x > 180 && x < 280 && y > 120 && y < 200);
  return inBox ? [20, 20, 20] : [250, 250, 250];
};
const gradient: Paint = (x, y) => [255 * (x / W), 60 + 80 * (y / H), 255 * (1 - x / W)];
// Rows of short dark dashes, letters in lines, on white paper.
const page: Paint = (x, y) => {
  const line = y % 16 < 7 && y > 20 && y < 220;
  const letter = x % 9 < 5 && x > 20 && x < 300 && (x * 7 + y) % 23 !== 0;
  return line && letter ? [30, 30, 30] : [245, 245, 240];
};
// A plain blue sky over a textured green field.
const field: Paint = (_x, y, n) =>
  y < H / 2 ? [110 + 20 * (y / H), 160 + 20 * (y / H), 235] : [60 + 40 * n(), 150 + 60 * n(), 50 + 30 * n()];
// A plain sky over blue water with level ripples.
const lake: Paint = (_x, y, n) => {
  const ripple = 25 * Math.sin(y * 1.3) + 10 * n();
  return y < H / 2 ? [150 + 10 * (y / H), 190, 240] : [50 + ripple, 90 + ripple, 170 + ripple];
};
const chessboard: Paint = (x, y) => ((Math.floor(x / 40) + Math.floor(y / 40)) % 2 ? [0, 0, 0] : [255, 255, 255]);
const grain: Paint = (_x, _y, n) => [128 + 60 * n(), 110 + 60 * n(), 90 + 60 * n()];

Deno.test("look and place: graphics, pages and photographs, sky, field and water", () => {
  const cases: [string, Paint, string, string | undefined][] = [
    ["dark shapes on white", shapes, "graphic", undefined],
    ["a smooth gradient of several hues", gradient, "graphic", undefined],
    ["a page of text", page, "text", undefined],
    ["a green field under a blue sky", field, "photo", "veld"],
    ["water under a plain sky", lake, "photo", "water"],
    ["grain and nothing else", grain, "photo", undefined],
  ];
  for (const [what, paint, look, place] of cases) {
    const s = settingOf(featuresOf(image(paint), W, H));
    eq([s.look, s.place], [look, place], what);
  }
});

Deno.test("the measures themselves: flatness, lines of ink, straight edges, sky and colours", () => {
  const flat = featuresOf(image(shapes), W, H);
  ok(flat.smoothShare > 0.8 && flat.colours <= 4, `shapes: ${flat.smoothShare} smooth, ${flat.colours} colours`);
  eq(flat.border, "wit");
  const text = featuresOf(image(page), W, H);
  ok(text.textLines >= 10 && text.textLines <= 14, `page: ${text.textLines} lines`);
  ok(text.inkRuns > 5, `page: ${text.inkRuns} runs`);
  const board = featuresOf(image(chessboard), W, H);
  const rough = featuresOf(image(grain), W, H);
  ok(
    board.straightShare > 0.9 && rough.straightShare < 0.5,
    `straight: ${board.straightShare} / ${rough.straightShare}`,
  );
  ok(board.uprightShare > 0.3 && board.uprightShare < 0.7, `upright: ${board.uprightShare}`);
  ok(rough.textureShare > 0.5 && flat.textureShare < 0.05, `texture: ${rough.textureShare} / ${flat.textureShare}`);
  const sky = featuresOf(image(field), W, H);
  ok(sky.skyTop > 0.9 && sky.blueTop > 0.9 && sky.greenBottom > 0.9, JSON.stringify(sky));
  eq(sky.palette.slice(0, 2).map(([c]) => c).sort(), ["blauw", "groen"]);
});

Deno.test("a one-pixel and a one-colour image are measured without fault", () => {
  for (const [w, h] of [[1, 1], [3, 1], [1, 5]]) {
    const f = featuresOf(new Uint8Array(w * h * 3).fill(200), w, h);
    ok(Number.isFinite(f.brightness) && f.textLines === 0 && f.edgeShare === 0, `${w}×${h}`);
  }
  const plain = featuresOf(new Uint8Array(W * H * 3).fill(90), W, H);
  eq([plain.contrast, plain.rowShare, plain.hues, plain.edgeShare], [0, 0, 0, 0]);
});
