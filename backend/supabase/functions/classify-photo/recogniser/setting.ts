// What kind of image it is and where it was taken, read from the image's own measurements: the
// detector knows things, not graphics, pages, skies, water or woods. Every threshold here was
// chosen on the labelled package photos of bench/recogniser_labels.json.
import type { ColourName, Features } from "./features.ts";

export type Look = "photo" | "graphic" | "text";
// Graphics: line art, flat shapes of few colours, or smooth colour fields and gradients.
export type Style = "lines" | "flat" | "smooth";

export type Place =
  | "water" // water under an open sky: a lake, a bay
  | "veld" // a green field under an open sky
  | "bos" // dark, green and upright: trees
  | "groen" // green and textured: grass, leaves, plants
  | "gebouw" // straight edges against a sky
  | "lucht" // mostly sky
  | "bloem" // a blaze of warm colour close up, with nothing else recognised
  | "gras"; // upright green blades filling the frame

export type Light =
  | "mist"
  | "schemering"
  | "donker"
  | "zonsondergang"
  | "sneeuw"
  | "blauwe_lucht"
  | "grijze_lucht"
  | "donkere_lucht";

export interface Setting {
  look: Look;
  style?: Style; // graphics only
  place?: Place;
  light?: Light;
  colours: ColourName[]; // the one or two colours that make up most of the image
  monochrome: boolean; // black and white, or nearly
  natural: boolean; // outdoors or nature: greenery that is not ruled, an open sky, a blaze of colour
}

// Built things have straight edges both upright and level; grass has only upright ones.
const manMade = (f: Features) => f.straightShare >= 0.33 && f.uprightShare >= 0.25 && f.uprightShare <= 0.75;

function naturalOf(f: Features): boolean {
  if (f.greenShare >= 0.15 && !manMade(f)) return true;
  if (f.skyTop >= 0.3 && f.saturation >= 0.1) return true;
  // Flowers and autumn leaves: warm colours at full strength.
  return f.sunsetTop >= 0.3 && f.saturation >= 0.52;
}

function lookOf(f: Features): [Look, Style?] {
  const page = f.inkShare >= 0.03 && f.inkShare <= 0.35 && f.saturation < 0.2;
  // Lines of letters, letters so dense that the lines merge at this scale, or many lines of
  // handwriting on plain grey paper.
  const lines = (f.textLines >= 5 && f.inkRuns >= 3.5) || (f.textLines >= 8 && f.saturation < 0.05);
  if (page && (lines || (f.inkRuns >= 4.5 && f.inkShare >= 0.1))) return ["text"];
  // Line art: sharp edges with nothing between them.
  if (f.edgeShare >= 0.03 && f.edgeShare >= 2.5 * f.textureShare) return ["graphic", "lines"];
  if (f.smoothShare >= 0.6 && f.colours <= 30) return ["graphic", "flat"];
  // Smooth colour fields of several hues; a smooth sky over a horizon is a photograph.
  const horizon = f.skyTop >= 0.5 && f.rowShare >= 0.5;
  if (f.textureShare < 0.15 && f.edgeShare < 0.045 && f.hues >= 3 && !horizon) return ["graphic", "smooth"];
  return ["photo"];
}

function placeOf(f: Features): Place | undefined {
  const openSky = f.skyTop >= 0.6 && f.rowShare >= 0.5;
  if (openSky && (f.waterBottom >= 0.2 || f.blueBottom >= 0.3)) return "water";
  if (f.skyTop >= 0.5 && f.greenBottom >= 0.5) return "veld";
  // Straight edges in a textured, coloured photo with a sky over it; screens and papers on a
  // table have straight edges too, but neither the texture nor the sky.
  const structure = f.straightShare >= 0.38 && f.edgeShare >= 0.08 && f.textureShare >= 0.3;
  if (structure && f.skyTop >= 0.3 && f.rowShare >= 0.35 && f.saturation >= 0.1) return "gebouw";
  // Green and textured, but not ruled like a circuit board.
  if (f.greenShare >= 0.35 && f.foliageShare >= 0.3) {
    if (f.brightness < 0.3 && f.uprightShare >= 0.5) return "bos";
    if (f.greenShare >= 0.8 && f.uprightShare >= 0.9 && f.straightShare >= 0.5) return "gras";
    if (!manMade(f)) return "groen";
  }
  if (f.saturation >= 0.75 && f.sunsetTop >= 0.35 && f.rowShare < 0.35 && f.skyTop < 0.1) return "bloem";
  if (openSky && f.skyTop >= 0.85) return "lucht";
  return undefined;
}

function lightOf(f: Features, place: Place | undefined): Light | undefined {
  const landscape = place !== undefined || f.rowShare >= 0.4;
  if (f.skyTop >= 0.8 && f.blueTop < 0.3 && f.textureShare < 0.2 && landscape) return "mist";
  if (f.sunsetTop >= 0.25 && f.skyTop < 0.3 && f.rowShare >= 0.4) return "zonsondergang";
  if (f.snowBottom >= 0.5 && f.skyTop >= 0.3 && f.rowShare >= 0.3 && f.edgeShare < 0.15) return "sneeuw";
  if (f.brightness < 0.2) return "donker";
  if (f.brightness < 0.35 && f.skyTop >= 0.6 && landscape) return "donkere_lucht";
  if (f.brightness < 0.35 && landscape) return "schemering";
  if (f.blueTop >= 0.5) return "blauwe_lucht";
  if (f.skyTop >= 0.4 && landscape) return "grijze_lucht";
  return undefined;
}

// The colours worth naming: those that cover a fair share, most common first.
function coloursOf(f: Features): ColourName[] {
  return f.palette.filter(([, share]) => share >= 0.15).slice(0, 2).map(([c]) => c);
}

export function settingOf(f: Features): Setting {
  const [look, style] = lookOf(f);
  const place = look === "photo" ? placeOf(f) : undefined;
  return {
    look,
    style,
    place,
    light: look === "photo" ? lightOf(f, place) : undefined,
    colours: coloursOf(f),
    monochrome: f.saturation < 0.06,
    natural: look === "photo" && naturalOf(f),
  };
}
