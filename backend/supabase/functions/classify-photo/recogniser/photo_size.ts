// The program sends photos of at most 1024 px on the longer side; another caller may send up to
// 40 megapixels. A larger photo is box-averaged down before the models see it: its float tensor
// would otherwise grow the worker's WebAssembly memory, which never shrinks, by 12 bytes a pixel.
export const MOST_SIDE = 1024;

export interface Pixels {
  data: Uint8Array; // r, g, b for each pixel, row by row
  width: number;
  height: number;
}

// The photo itself when it fits; otherwise each pixel the mean of the f×f block at its place,
// f the smallest whole factor that makes it fit.
export function withinSide(photo: Pixels, side = MOST_SIDE): Pixels {
  const { data, width, height } = photo;
  const f = Math.ceil(Math.max(width, height) / side);
  if (f <= 1) return photo;
  const w = Math.max(1, Math.floor(width / f));
  const h = Math.max(1, Math.floor(height / f));
  const out = new Uint8Array(w * h * 3);
  const sums = new Uint32Array(w * 3);
  for (let oy = 0; oy < h; oy++) {
    sums.fill(0);
    const y1 = Math.min(height, (oy + 1) * f);
    for (let y = oy * f; y < y1; y++) {
      for (let ox = 0; ox < w; ox++) {
        const x1 = Math.min(width, (ox + 1) * f);
        for (let x = ox * f, i = (y * width + x) * 3; x < x1; x++, i += 3) {
          sums[ox * 3] += data[i];
          sums[ox * 3 + 1] += data[i + 1];
          sums[ox * 3 + 2] += data[i + 2];
        }
      }
    }
    const rows = y1 - oy * f;
    for (let ox = 0; ox < w; ox++) {
      const n = rows * (Math.min(width, (ox + 1) * f) - ox * f);
      for (let c = 0; c < 3; c++) out[(oy * w + ox) * 3 + c] = Math.round(sums[ox * 3 + c] / n);
    }
  }
  return { data: out, width: w, height: h };
}
