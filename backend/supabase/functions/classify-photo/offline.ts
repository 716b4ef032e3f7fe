// The offline stand-in for a vision model. It is no AI: it looks only at the photo's colours and
// brightness, picks the category whose name fits those best, and describes them in Dutch. What it
// cannot read as a picture it says so about, rather than guess from the bytes.
// @ts-types="./jpeg-js.d.ts"
import jpeg from "npm:jpeg-js@^0.4.4";
import type { Provider, ProviderAnswer } from "./provider.ts";

export interface ColourStats {
  brightness: number; // mean luma, 0..255
  saturatedShare: number; // share of clearly coloured pixels
  hue: Hue | null; // dominant hue among the coloured pixels
  decoded: boolean; // false when only the file's bytes could be looked at
}

type Hue = "rood" | "oranje" | "geel" | "groen" | "blauw" | "paars";

const PROMPT_LIST = /^Kies de beste categorie uit deze lijst: \[(.*)\]\.?\s*$/;
const SAMPLE_TARGET = 40_000;

export function categoriesFromPrompt(prompt: string): string[] {
  const m = PROMPT_LIST.exec(prompt.split("\n")[0] ?? "");
  if (!m) return [];
  return m[1].split(", ").map((c) => c.trim()).filter((c) => c !== "");
}

export function hueOf(r: number, g: number, b: number): { hue: number; sat: number; val: number } {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  const val = max / 255;
  const sat = max === 0 ? 0 : d / max;
  let hue = 0;
  if (d > 0) {
    if (max === r) hue = 60 * (((g - b) / d) % 6);
    else if (max === g) hue = 60 * ((b - r) / d + 2);
    else hue = 60 * ((r - g) / d + 4);
  }
  if (hue < 0) hue += 360;
  return { hue, sat, val };
}

function hueName(h: number): Hue {
  if (h < 15 || h >= 335) return "rood";
  if (h < 42) return "oranje";
  if (h < 70) return "geel";
  if (h < 165) return "groen";
  if (h < 260) return "blauw";
  return "paars";
}

// Pixels as (r, g, b) triples at `stride` bytes apart.
function statsOf(data: Uint8Array, start: number, stride: number, order: "rgb" | "bgr", decoded: boolean): ColourStats {
  const pixels = Math.floor((data.length - start) / stride);
  const step = Math.max(1, Math.floor(pixels / SAMPLE_TARGET));
  let luma = 0;
  let n = 0;
  let coloured = 0;
  const votes = new Map<Hue, number>();
  for (let p = 0; p < pixels; p += step) {
    const i = start + p * stride;
    const [r, g, b] = order === "rgb" ? [data[i], data[i + 1], data[i + 2]] : [data[i + 2], data[i + 1], data[i]];
    luma += 0.299 * r + 0.587 * g + 0.114 * b;
    n++;
    const { hue, sat, val } = hueOf(r, g, b);
    if (sat > 0.25 && val > 0.15) {
      coloured++;
      const name = hueName(hue);
      votes.set(name, (votes.get(name) ?? 0) + 1);
    }
  }
  let hue: Hue | null = null;
  let best = 0;
  for (const [name, count] of votes) {
    if (count > best) [hue, best] = [name, count];
  }
  return { brightness: n ? luma / n : 0, saturatedShare: n ? coloured / n : 0, hue, decoded };
}

// Stats of decoded pixels, three bytes (r, g, b) each.
export function colourStatsOfPixels(rgb: Uint8Array): ColourStats {
  return statsOf(rgb, 0, 3, "rgb", true);
}

// An uncompressed BMP (24 or 32 bits a pixel): its bytes after the header are the pixels.
function plainBmp(b: Uint8Array): { start: number; stride: number } | undefined {
  if (b.length < 58 || b[0] !== 0x42 || b[1] !== 0x4d) return undefined;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const start = v.getUint32(10, true);
  const bits = v.getUint16(28, true);
  if (start < 54 || start + 3 > b.length || (bits !== 24 && bits !== 32) || v.getUint32(30, true) !== 0) {
    return undefined;
  }
  return { start, stride: bits / 8 };
}

// Undefined for what holds no readable picture: a damaged JPEG, text under an image's name, a
// format without a decoder here.
export function colourStats(image: Uint8Array): ColourStats | undefined {
  const isJpeg = image.length > 3 && image[0] === 0xff && image[1] === 0xd8 && image[2] === 0xff;
  if (isJpeg) {
    try {
      const raw = jpeg.decode(image, {
        useTArray: true,
        formatAsRGBA: false,
        maxResolutionInMP: 40,
        maxMemoryUsageInMB: 256,
      });
      if (raw.width > 0 && raw.height > 0) return statsOf(raw.data, 0, 3, "rgb", true);
    } catch {
      // Damaged or unusual JPEG.
    }
    return undefined;
  }
  const bmp = plainBmp(image);
  return bmp ? statsOf(image, bmp.start, bmp.stride, "bgr", false) : undefined;
}

const COLOUR_WORDS: Record<Hue, string> = {
  rood: "rode_kleuren",
  oranje: "oranje_gloed",
  geel: "gele_tinten",
  groen: "groene_natuur",
  blauw: "blauwe_lucht",
  paars: "paarse_tinten",
};

// Stems of category names that fit a colour, most fitting first.
const CATEGORY_HINTS: Record<string, string[]> = {
  groen: ["natuur", "landschap", "bos", "tuin", "plant", "bloem", "buiten", "dier"],
  blauw: ["natuur", "landschap", "zee", "strand", "water", "lucht", "vakantie", "reis"],
  geel: ["vakantie", "strand", "zomer", "reis", "zon", "natuur"],
  oranje: ["familie", "mensen", "portret", "kind", "vriend", "vakantie"],
  bruin: ["familie", "mensen", "portret", "binnen", "huis"],
  rood: ["feest", "verjaardag", "party", "kerst", "evenement", "familie"],
  paars: ["feest", "party", "avond", "concert", "evenement"],
  donker: ["feest", "avond", "nacht", "concert"],
  kleurloos: ["document", "scan", "screenshot", "overig", "divers", "anders"],
};
const FALLBACK_STEMS = ["overig", "divers", "anders", "rest"];

export function describeColour(s: ColourStats): { colour: string; subject: string; light: string } {
  let colour: string;
  let subject: string;
  if (s.hue === null || s.saturatedShare < 0.15) {
    colour = "kleurloos";
    subject = s.brightness > 200 ? "witte_vlakken" : s.brightness < 50 ? "zwarte_tinten" : "grijze_tinten";
  } else if (s.hue === "oranje" && s.brightness < 110) {
    colour = "bruin";
    subject = "bruine_tinten";
  } else {
    colour = s.hue;
    subject = COLOUR_WORDS[s.hue];
  }
  const light = s.brightness < 60
    ? "in_het_donker"
    : s.brightness < 110
    ? "bij_schemering"
    : s.brightness > 190
    ? "in_fel_licht"
    : "bij_daglicht";
  return { colour, subject, light };
}

export function chooseCategory(categories: string[], s: ColourStats): string {
  if (categories.length === 0) return "Overig";
  const { colour } = describeColour(s);
  const hints = [...(CATEGORY_HINTS[colour] ?? []), ...(s.brightness < 60 ? CATEGORY_HINTS.donker : [])];
  const lower = categories.map((c) => c.toLowerCase());
  for (const stem of [...hints, ...FALLBACK_STEMS]) {
    const i = lower.findIndex((c) => c.includes(stem));
    if (i >= 0) return categories[i];
  }
  return categories[0];
}

export const UNREADABLE = { ok: false, reason: "unreadable_image", error: "geen leesbare foto" } as const;
// Colour and light alone give a proposal that a person accepts unchanged about one time in ten.
export const COLOUR_CONFIDENCE = 0.1;

// No model is asked, so no tokens are spent.
export function offlineAnswer(image: Uint8Array, prompt: string): ProviderAnswer {
  const stats = colourStats(image);
  if (!stats) return UNREADABLE;
  const category = chooseCategory(categoriesFromPrompt(prompt), stats);
  const { subject, light } = describeColour(stats);
  return {
    ok: true,
    output: `Categorie: ${category} | Naam: ${subject}_${light}`,
    tokens_used: 0,
    confidence: COLOUR_CONFIDENCE,
  };
}

export function offlineProvider(): Provider {
  return ({ image, prompt }) => Promise.resolve(offlineAnswer(image, prompt));
}
