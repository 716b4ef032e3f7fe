// Short Dutch names for what was seen: the main subject with its count, a sure companion, and
// where it is (water, woods, sky, mist, dusk), or without a subject the kind of image and its
// colours. Enough of each that a varied set of photos rarely shares a name.
import { NUMBER_WORDS } from "./coco.ts";
import type { ColourName, Features } from "./features.ts";
import type { Setting } from "./setting.ts";
import type { Subject } from "./subjects.ts";

const MAX_WORDS = 6;
// A face this large in the frame makes a photo of one person a portrait.
const PORTRAIT_FACE = 0.05;
// The detector calls a plant's pot a vase; among greenery it holds a plant.
const GREEN_AROUND_POT = 0.3;

const ADJECTIVE: Record<ColourName, string> = {
  zwart: "zwarte",
  wit: "witte",
  grijs: "grijze",
  bruin: "bruine",
  rood: "rode",
  oranje: "oranje",
  geel: "gele",
  groen: "groene",
  blauw: "blauwe",
  paars: "paarse",
  roze: "roze",
};

const LIGHT_WORDS: Record<string, string[]> = {
  mist: ["in", "de", "mist"],
  schemering: ["bij", "schemering"],
  donker: ["in", "het", "donker"],
  zonsondergang: ["bij", "zonsondergang"],
  sneeuw: ["in", "de", "sneeuw"],
  blauwe_lucht: ["onder", "blauwe", "lucht"],
  grijze_lucht: ["onder", "grijze", "lucht"],
  donkere_lucht: ["onder", "donkere", "lucht"],
};

export function counted(s: Subject): string[] {
  if (s.count === 1) return s.word.one.split(" ");
  if (s.count < NUMBER_WORDS.length) return [NUMBER_WORDS[s.count], s.word.many];
  return s.label === "person" ? ["groep", "personen"] : ["veel", s.word.many];
}

function fits(words: string[], more: string[]): boolean {
  return words.length + more.length <= MAX_WORDS;
}

// Where the subject is, as far as the image shows it.
function whereWords(main: Subject, setting: Setting): string[] {
  const sky = ["bird", "airplane", "kite"].includes(main.label);
  if (setting.place === "water") {
    return ["boat", "surfboard", "bird"].includes(main.label) ? ["op", "het", "water"] : ["bij", "het", "water"];
  }
  if (setting.light === "blauwe_lucht" && sky) return ["tegen", "blauwe", "lucht"];
  if (setting.light && !setting.light.endsWith("lucht")) return LIGHT_WORDS[setting.light];
  if (["bos", "groen", "gras", "veld"].includes(setting.place ?? "")) return ["in", "het", "groen"];
  if (setting.monochrome) return ["in", "zwart", "wit"];
  return [];
}

export function subjectName(main: Subject, companions: Subject[], setting: Setting, f: Features): string {
  const portrait = main.label === "person" && main.count === 1 && main.face >= PORTRAIT_FACE &&
    setting.look === "photo";
  const potted = main.label === "vase" && main.count === 1 && f.greenShare >= GREEN_AROUND_POT;
  let words = portrait ? ["portret"] : potted ? ["plant", "in", "pot"] : counted(main);
  if (setting.look === "graphic") words = ["tekening", "van", ...(main.count === 1 ? ["een"] : []), ...words];
  const extra = companions.slice(0, 2).map(counted);
  if (extra.length > 0 && fits(words, ["met", ...extra[0]])) {
    words.push("met", ...extra[0]);
    if (extra.length > 1 && fits(words, ["en", ...extra[1]])) words.push("en", ...extra[1]);
  }
  const where = whereWords(main, setting);
  if (where.length > 0 && fits(words, where)) words.push(...where);
  else if (portrait && !setting.monochrome && fits(words, ["tegen", "kleur", "achtergrond"])) {
    words.push("tegen", ADJECTIVE[f.border], "achtergrond");
  }
  return words.join("_");
}

function colourWords(colours: ColourName[]): string[] {
  if (colours.length === 0) return ["grijze"];
  if (colours.length === 1) return [ADJECTIVE[colours[0]]];
  return [ADJECTIVE[colours[0]], "en", ADJECTIVE[colours[1]]];
}

function graphicName(setting: Setting, f: Features): string[] {
  const colours = setting.colours.length > 0 ? setting.colours : [f.border];
  if (setting.style === "smooth") return ["kleurverloop", "in", ...colours.join("_en_").split("_")];
  // Shapes: the most common colour other than the background's, if there is enough of it; how
  // much of the frame they cover tells small marks from large fields.
  const shapes = f.palette.find(([c, share]) => c !== f.border && share >= 0.02);
  if (shapes) {
    const size = shapes[1] < 0.08 ? ["kleine"] : shapes[1] > 0.3 ? ["grote"] : [];
    return [...size, ADJECTIVE[shapes[0]], "vormen", "op", f.border];
  }
  if (setting.style === "flat") return ["effen", f.border, "vlak"];
  return ["abstract", "patroon", "in", ...colours.join("_en_").split("_")];
}

const WARM: ColourName[] = ["rood", "oranje", "geel", "roze", "paars"];

function placeName(setting: Setting, f: Features): string[] | undefined {
  const light = setting.light ? LIGHT_WORDS[setting.light] : [];
  switch (setting.place) {
    case "water":
      return ["water", ...(light.length ? light : ["onder", "open", "lucht"])];
    case "bos":
      return ["bos", "met", "hoge", "bomen", ...(setting.light === "mist" ? ["in", "mist"] : [])];
    case "groen":
      // Close up, green fills the frame: leaves; further off, plants.
      return [
        "groene",
        f.greenShare >= 0.6 ? "bladeren" : "planten",
        ...(setting.light && setting.light !== "donker" ? light : []),
      ];
    case "gras":
      return ["groen", "gras", ...light];
    case "veld":
      return ["groen", "veld", ...(light.length ? light : ["onder", "open", "lucht"])];
    case "bloem":
      return [ADJECTIVE[setting.colours.find((c) => WARM.includes(c)) ?? "rood"], "bloem"];
    case "gebouw":
      return ["gebouw", ...light];
    case "lucht":
      return setting.light === "zonsondergang" ? ["lucht", "bij", "zonsondergang"] : ["open", "lucht", ...light];
  }
  const landscape = f.rowShare >= 0.5 || setting.light !== "blauwe_lucht";
  if (setting.light && setting.light !== "donker" && landscape) return ["landschap", ...light];
  return undefined;
}

// A page on a screen is flat between its letters, and often has some colour; a photographed one
// is neither. Its amount of text and the colour of its paper tell pages apart.
function textName(f: Features): string {
  const amount = f.textLines >= 25 ? ["veel", "tekst"] : f.textLines >= 10 ? ["tekst"] : ["korte", "tekst"];
  if (f.smoothShare >= 0.15 && f.saturation >= 0.05) return ["schermafbeelding", "met", ...amount].join("_");
  const paper = f.border === "wit" ? [] : [ADJECTIVE[f.border]];
  const page = [...paper, "bladzijde", "met", ...amount];
  return (f.smoothShare < 0.15 ? ["foto", "van", ...page] : page).slice(0, MAX_WORDS).join("_");
}

// Black and white without a subject: what its structure is like.
function greyWords(f: Features): string[] {
  if (f.straightShare >= 0.45 && f.edgeShare >= 0.1) {
    // A chessboard or a grid is all contrast; a screen's windows are flat between their lines.
    if (f.contrast >= 0.3) return ["zwart", "wit", "raster"];
    return f.smoothShare >= 0.4 ? ["grijze", "vlakken", "en", "lijnen"] : ["rechte", "grijze", "lijnen"];
  }
  if (f.textureShare >= 0.35) return ["fijn", "grijs", "patroon"];
  return ["zachte", "grijze", "tinten"];
}

// Without anything recognised: what the image itself shows.
export function sceneName(setting: Setting, f: Features, brightnessWord: string[]): string {
  if (setting.look === "text") return textName(f);
  if (setting.look === "graphic") return graphicName(setting, f).join("_");
  const place = placeName(setting, f);
  if (place) return place.join("_");
  const colours = setting.monochrome ? greyWords(f) : [...colourWords(setting.colours), "tinten"];
  return [...(fits(colours, brightnessWord) ? colours : colours.slice(-2)), ...brightnessWord].join("_");
}
