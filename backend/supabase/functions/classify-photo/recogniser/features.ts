// Measurements of the image itself, for what the detector has no class for: whether it is a
// photograph or a graphic, whether its structure is man-made, whether it is a page of text, and
// which regions hold sky, water, greenery, snow or a sunset. Cheap enough for every photo: the
// pixels are read once, into two smaller scales that the measures work on.
import { hueOf } from "../offline.ts";

export type ColourName =
  | "zwart"
  | "wit"
  | "grijs"
  | "bruin"
  | "rood"
  | "oranje"
  | "geel"
  | "groen"
  | "blauw"
  | "paars"
  | "roze";

export function colourName(hue: number, sat: number, val: number): ColourName {
  if (val < 0.18) return "zwart";
  if (sat < 0.15) return val > 0.8 ? "wit" : "grijs";
  if (hue >= 15 && hue < 45 && val < 0.6) return "bruin";
  if (hue < 15 || hue >= 345) return sat < 0.45 && val > 0.7 ? "roze" : "rood";
  if (hue < 42) return "oranje";
  if (hue < 70) return "geel";
  if (hue < 165) return "groen";
  if (hue < 255) return "blauw";
  if (hue < 290) return "paars";
  return "roze";
}

export interface Features {
  brightness: number; // mean luma, 0..1
  contrast: number; // standard deviation of luma, 0..1
  saturation: number; // mean saturation of the pixels that are not near black, 0..1
  // Structure, at a medium scale (longer side about 512 px).
  edgeShare: number; // pixels on a strong edge
  textureShare: number; // pixels of fine texture: weaker than an edge, more than noise
  straightShare: number; // strong edges within 10° of horizontal or vertical
  uprightShare: number; // of those, the upright ones (trunks, walls, masts)
  // Flatness, at a small scale (longer side about 128 px).
  smoothShare: number; // pixels that hardly differ from their neighbours
  colours: number; // 4-bit colours that hold at least 0.2 % of the pixels
  topColourShare: number; // share of the pixels in the six most common of them
  hues: number; // hue sectors (of twelve) that hold at least 5 % of the coloured pixels
  rowShare: number; // share of the colour variance that lies between rows: a horizon, a sky
  palette: [ColourName, number][]; // named colours with their shares, most common first
  border: ColourName; // the most common named colour along the edges of the frame
  // Regions: shares of the top third, the bottom half or the whole image.
  skyTop: number; // plain blue, or bright grey, sky-like pixels in the top third
  blueTop: number; // of those, the blue ones
  greenShare: number; // green pixels, anywhere
  foliageShare: number; // green and textured pixels
  waterBottom: number; // blue or blue-grey pixels of little texture in the bottom half
  blueBottom: number; // blue pixels in the bottom half, rippled or not
  greenBottom: number; // green pixels in the bottom third: a field, a lawn
  snowBottom: number; // near-white, smooth pixels in the bottom half
  sunsetTop: number; // warm bright pixels (red, orange, pink) in the top half
  darkShare: number; // near-black pixels
  // Text: dark ink in horizontal lines on a light, plain background.
  textLines: number; // bands of rows that hold ink, separated by blank rows
  inkShare: number; // share of dark ink pixels on the light background (0 without one)
  inkRuns: number; // ink runs per 100 px along an inked row: letters give many short ones
}

interface Scaled {
  w: number;
  h: number;
  r: Float32Array;
  g: Float32Array;
  b: Float32Array;
  y: Float32Array;
}

// Working arrays are kept from one photo to the next (a worker looks at one photo at a time):
// fresh ones for every photo would only grow the worker's heap.
const scratch = new Map<string, Float32Array>();
function work(name: string, n: number): Float32Array {
  let a = scratch.get(name);
  if (!a || a.length < n) scratch.set(name, a = new Float32Array(n));
  return a.subarray(0, n).fill(0);
}

// Box-averaged copy whose longer side is at most `side`.
function shrink(rgb: Uint8Array, width: number, height: number, side: number): Scaled {
  const f = Math.max(1, Math.ceil(Math.max(width, height) / side));
  const w = Math.max(1, Math.floor(width / f));
  const h = Math.max(1, Math.floor(height / f));
  const r = work(`r${side}`, w * h), g = work(`g${side}`, w * h), b = work(`b${side}`, w * h);
  for (let y = 0; y < h * f; y++) {
    const row = (y / f | 0) * w;
    let i = y * width * 3;
    for (let x = 0; x < w * f; x++, i += 3) {
      const o = row + (x / f | 0);
      r[o] += rgb[i];
      g[o] += rgb[i + 1];
      b[o] += rgb[i + 2];
    }
  }
  const n = f * f;
  const yy = work(`y${side}`, w * h);
  for (let o = 0; o < w * h; o++) {
    r[o] /= n;
    g[o] /= n;
    b[o] /= n;
    yy[o] = 0.299 * r[o] + 0.587 * g[o] + 0.114 * b[o];
  }
  return { w, h, r, g, b, y: yy };
}

const STRONG_EDGE = 120; // Sobel magnitude on 0..255 luma
const TEXTURE = 24;

// Sobel magnitude at each inner pixel, and the shares of edges, texture and straight edges.
function structure(m: Scaled) {
  const mag = work("mag", m.w * m.h);
  let edges = 0, texture = 0, straight = 0, upright = 0, n = 0;
  const y = m.y, w = m.w;
  for (let j = 1; j < m.h - 1; j++) {
    for (let i = 1; i < w - 1; i++) {
      const o = j * w + i;
      const gx = y[o - w + 1] + 2 * y[o + 1] + y[o + w + 1] - y[o - w - 1] - 2 * y[o - 1] - y[o + w - 1];
      const gy = y[o + w - 1] + 2 * y[o + w] + y[o + w + 1] - y[o - w - 1] - 2 * y[o - w] - y[o - w + 1];
      const g = Math.sqrt(gx * gx + gy * gy);
      mag[o] = g;
      n++;
      if (g >= STRONG_EDGE) {
        edges++;
        const ax = Math.abs(gx), ay = Math.abs(gy);
        // Within 10° of an axis: the smaller component is under tan(10°) of the larger.
        if (Math.min(ax, ay) < 0.176 * Math.max(ax, ay)) {
          straight++;
          if (ax > ay) upright++;
        }
      } else if (g >= TEXTURE) texture++;
    }
  }
  return {
    mag,
    edgeShare: n ? edges / n : 0,
    textureShare: n ? texture / n : 0,
    straightShare: edges ? straight / edges : 0,
    uprightShare: straight ? upright / straight : 0,
  };
}

// Colour count and flatness at the small scale.
function flatness(s: Scaled) {
  const bins = new Uint32Array(4096);
  const hueBins = new Uint32Array(12);
  const names = new Map<ColourName, number>();
  const edge = new Map<ColourName, number>();
  let smooth = 0, coloured = 0;
  for (let j = 0; j < s.h; j++) {
    for (let i = 0; i < s.w; i++) {
      const o = j * s.w + i;
      bins[((s.r[o] >> 4) << 8) | ((s.g[o] >> 4) << 4) | (s.b[o] >> 4)]++;
      const { hue, sat, val } = hueOf(s.r[o], s.g[o], s.b[o]);
      const name = colourName(hue, sat, val);
      names.set(name, (names.get(name) ?? 0) + 1);
      if (i === 0 || j === 0 || i === s.w - 1 || j === s.h - 1) edge.set(name, (edge.get(name) ?? 0) + 1);
      if (sat > 0.25 && val > 0.2) {
        coloured++;
        hueBins[Math.floor(hue / 30) % 12]++;
      }
      const right = i + 1 < s.w ? o + 1 : o, down = j + 1 < s.h ? o + s.w : o;
      const d = Math.max(
        Math.abs(s.r[o] - s.r[right]),
        Math.abs(s.g[o] - s.g[right]),
        Math.abs(s.b[o] - s.b[right]),
        Math.abs(s.r[o] - s.r[down]),
        Math.abs(s.g[o] - s.g[down]),
        Math.abs(s.b[o] - s.b[down]),
      );
      if (d <= 2) smooth++;
    }
  }
  const n = s.w * s.h;
  const sorted = [...bins].sort((a, b) => b - a);
  const colours = sorted.filter((c) => c >= 0.002 * n).length;
  const top = sorted.slice(0, 6).reduce((a, c) => a + c, 0);
  const hues = coloured > 0.02 * n ? [...hueBins].filter((c) => c >= 0.05 * coloured).length : 0;
  const palette = [...names].sort((a, b) => b[1] - a[1]).map(([c, k]) => [c, k / n] as [ColourName, number]);
  const border = [...edge].sort((a, b) => b[1] - a[1])[0][0];
  return {
    smoothShare: smooth / n,
    colours,
    topColourShare: top / n,
    hues,
    palette,
    border,
    rowShare: rowShare(s),
  };
}

function rowShare(s: Scaled): number {
  let between = 0, total = 0;
  for (const c of [s.r, s.g, s.b]) {
    let mean = 0;
    for (const v of c) mean += v;
    mean /= c.length;
    for (let j = 0; j < s.h; j++) {
      let row = 0;
      for (let i = 0; i < s.w; i++) {
        const v = c[j * s.w + i];
        row += v;
        total += (v - mean) ** 2;
      }
      between += s.w * (row / s.w - mean) ** 2;
    }
  }
  return total > 0 ? between / total : 0;
}

// The mean edge strength of the medium scale under each pixel of the small one.
function textureGrid(s: Scaled, m: Scaled, mag: Float32Array): Float32Array {
  const fx = m.w / s.w, fy = m.h / s.h;
  const grid = work("grid", s.w * s.h);
  for (let j = 0; j < s.h; j++) {
    for (let i = 0; i < s.w; i++) {
      let sum = 0, n = 0;
      for (let y = Math.floor(j * fy); y < Math.floor((j + 1) * fy); y++) {
        for (let x = Math.floor(i * fx); x < Math.floor((i + 1) * fx); x++) {
          sum += mag[y * m.w + x];
          n++;
        }
      }
      grid[j * s.w + i] = n ? sum / n : 0;
    }
  }
  return grid;
}

// Sky, water, greenery, snow, sunset and darkness, from the colour and texture of small regions.
function regions(s: Scaled, texture: Float32Array) {
  const n = { top: 0, upper: 0, bottom: 0, low: 0, lit: 0 };
  const c = { sky: 0, blue: 0, green: 0, foliage: 0, greenLow: 0, water: 0, blueLow: 0, snow: 0, sunset: 0, dark: 0 };
  let satSum = 0;
  for (let j = 0; j < s.h; j++) {
    for (let i = 0; i < s.w; i++) {
      const o = j * s.w + i;
      const { hue, sat, val } = hueOf(s.r[o], s.g[o], s.b[o]);
      const tex = texture[o];
      const isBlue = hue >= 180 && hue <= 255 && sat >= 0.12 && val >= 0.25;
      const isGreen = hue >= 55 && hue <= 170 && sat >= 0.2 && val >= 0.12;
      if (val < 0.12) c.dark++;
      else [n.lit, satSum] = [n.lit + 1, satSum + sat];
      if (isGreen) [c.green, c.foliage] = [c.green + 1, c.foliage + (tex >= TEXTURE ? 1 : 0)];
      if (j < s.h / 3) {
        n.top++;
        const plainBlue = isBlue && val >= 0.45 && sat <= 0.85;
        if ((plainBlue || (sat < 0.12 && val >= 0.6)) && tex < 16) {
          [c.sky, c.blue] = [c.sky + 1, c.blue + (plainBlue ? 1 : 0)];
        }
      }
      if (j < s.h / 2) {
        n.upper++;
        if ((hue <= 50 || hue >= 290) && sat >= 0.3 && val >= 0.45) c.sunset++;
      } else {
        n.bottom++;
        if ((isBlue || (sat < 0.15 && val >= 0.25 && val < 0.8)) && tex < 20) c.water++;
        if (isBlue) c.blueLow++;
        if (sat < 0.1 && val >= 0.8 && tex < 16) c.snow++;
      }
      if (j >= (2 * s.h) / 3) [n.low, c.greenLow] = [n.low + 1, c.greenLow + (isGreen ? 1 : 0)];
    }
  }
  const share = (k: number, of: number) => (of ? k / of : 0);
  return {
    skyTop: share(c.sky, n.top),
    blueTop: share(c.blue, n.top),
    greenShare: share(c.green, s.w * s.h),
    foliageShare: share(c.foliage, s.w * s.h),
    waterBottom: share(c.water, n.bottom),
    blueBottom: share(c.blueLow, n.bottom),
    greenBottom: share(c.greenLow, n.low),
    snowBottom: share(c.snow, n.bottom),
    sunsetTop: share(c.sunset, n.upper),
    darkShare: share(c.dark, s.w * s.h),
    saturation: share(satSum, n.lit),
  };
}

// Lines of dark ink on a plain light background: the rows with ink, grouped in bands.
function textOf(m: Scaled) {
  const hist = new Uint32Array(256);
  for (const v of m.y) hist[Math.min(255, v | 0)]++;
  let seen = 0, background = 0;
  for (; background < 256; background++) {
    seen += hist[background];
    if (seen * 2 >= m.y.length) break;
  }
  const none = { textLines: 0, inkShare: 0, inkRuns: 0 };
  if (background < 130) return none;
  const inkLevel = background - 70;
  const rowInk = new Float32Array(m.h);
  let ink = 0, runs = 0, inkedRows = 0;
  for (let j = 0; j < m.h; j++) {
    let rowRuns = 0, was = false;
    for (let i = 0; i < m.w; i++) {
      const isInk = m.y[j * m.w + i] < inkLevel;
      if (isInk) {
        rowInk[j]++;
        if (!was) rowRuns++;
      }
      was = isInk;
    }
    ink += rowInk[j];
    if (rowInk[j] > 0.01 * m.w) {
      inkedRows++;
      runs += rowRuns;
    }
  }
  // Lines are the bands of rows well above the page's usual ink, each no higher than a line.
  const sorted = [...rowInk].sort((a, b) => a - b);
  const level = Math.max(0.01 * m.w, 0.3 * sorted[Math.floor(0.9 * (m.h - 1))]);
  let lines = 0, band = 0;
  for (let j = 0; j <= m.h; j++) {
    if (j < m.h && rowInk[j] > level) band++;
    else {
      if (band > 0 && band <= 0.08 * m.h) lines++;
      band = 0;
    }
  }
  return {
    textLines: lines,
    inkShare: ink / m.y.length,
    inkRuns: inkedRows ? (100 * runs) / (inkedRows * m.w) : 0,
  };
}

export function featuresOf(rgb: Uint8Array, width: number, height: number): Features {
  const m = shrink(rgb, width, height, 512);
  const s = shrink(rgb, width, height, 128);
  let sum = 0, sq = 0;
  for (const v of s.y) {
    sum += v;
    sq += v * v;
  }
  const mean = sum / s.y.length;
  const { mag, ...edges } = structure(m);
  return {
    brightness: mean / 255,
    contrast: Math.sqrt(Math.max(0, sq / s.y.length - mean * mean)) / 255,
    ...edges,
    ...flatness(s),
    ...regions(s, textureGrid(s, m, mag)),
    ...textOf(m),
  };
}
