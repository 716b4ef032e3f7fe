// From what the detector saw and what the image itself shows to a category of the user's list, a
// short Dutch name and an honest confidence. The subject that decides the category is the one the
// name is about.
import { chooseCategory, COLOUR_CONFIDENCE, type ColourStats, describeColour } from "../offline.ts";
import type { Kind, Word } from "./coco.ts";
import type { Seen } from "./detector.ts";
import type { Features } from "./features.ts";
import { sceneName, subjectName } from "./naming.ts";
import { type Setting, settingOf } from "./setting.ts";
import { isSpeck, type Subject, subjectsOf, SURE_SCORE } from "./subjects.ts";

const COMPANION_SCORE = 0.45;
const COMPANION_AREA = 0.004;
// People are what a person looks for first, unless something else clearly dominates the frame.
const PEOPLE_SALIENCE_SHARE = 0.5;

export interface Scene {
  category: string;
  name: string;
  confidence: number; // how likely a person accepts the proposal unchanged, 0..1
  recognised: boolean; // false: nothing detected, named from the image's own measurements
}

const THEME_STEMS: Record<string, string[]> = {
  feest: ["feest", "verjaardag", "party", "bruiloft", "huwelijk", "kerst", "evenement"],
  vakantie: ["vakantie", "reis", "reizen", "strand", "zomer", "uitje", "trip"],
  familie: ["familie", "gezin", "mensen", "personen", "portret", "vrienden", "kinderen"],
  natuur: ["natuur", "landschap", "dieren", "buiten", "tuin", "bos"],
  eten: ["eten", "voedsel", "maaltijd", "food", "fruit", "groente", "koken", "keuken", "gerecht", "lunch", "diner"],
  overig: ["overig", "divers", "anders", "rest"],
};

// Things on a table that belong with food rather than with the house.
const FOOD_THINGS = ["cup", "bowl", "wine glass", "bottle", "fork", "knife", "spoon", "cake", "donut"];

// Lower case, apostrophes dropped ("Auto's" → "autos"), so category names and words compare.
const norm = (s: string) => s.toLowerCase().replace(/['’`]/g, "");

function wordsOfCategory(name: string): string[] {
  return norm(name).split(/[^\p{L}\p{N}]+/u).filter((w) => w !== "");
}

function categoryNames(category: string, word: Word): boolean {
  const forms = [word.one, word.many, ...(word.also ?? [])].map(norm);
  return wordsOfCategory(category).some((w) => forms.some((f) => w === f || (f.length >= 4 && w.startsWith(f))));
}

function firstWithStem(categories: string[], theme: string): string | undefined {
  const lower = categories.map((c) => c.toLowerCase());
  for (const stem of THEME_STEMS[theme]) {
    const i = lower.findIndex((c) => c.includes(stem));
    if (i >= 0) return categories[i];
  }
  return undefined;
}

function firstTheme(categories: string[], themes: string[]): string {
  for (const theme of [...themes, "overig"]) {
    const c = firstWithStem(categories, theme);
    if (c) return c;
  }
  return categories[0];
}

function mainOf(subjects: Subject[]): Subject {
  const people = subjects.find((s) => s.label === "person");
  return people && people.salience >= PEOPLE_SALIENCE_SHARE * subjects[0].salience ? people : subjects[0];
}

function themesOf(main: Subject, subjects: Subject[], setting: Setting, colour: ColourStats): string[] {
  if (setting.look !== "photo") return ["overig"];
  const has = (k: Kind) => subjects.some((g) => g.word.kind === k);
  const people = subjects.find((g) => g.label === "person")?.count ?? 0;
  const party = subjects.filter((g) => g.word.kind === "party");
  const food = main.word.kind === "food" || FOOD_THINGS.includes(main.label) ? ["eten"] : [];
  const bright = colour.brightness > 110 && colour.saturatedShare > 0.2;
  const beachLike = bright && (colour.hue === "blauw" || colour.hue === "geel");
  if (party.some((g) => g.label === "cake") && people < 2) return [...food, "feest", "familie"];
  if (party.length > 0 && people >= 2) return ["feest", "familie"];
  if (main.label === "person") return has("holiday") || beachLike ? ["vakantie", "natuur"] : ["familie"];
  if (food.length > 0) return [...food, "overig"];
  if (main.word.kind === "holiday") return ["vakantie", "natuur"];
  if (main.word.kind === "animal" || main.word.kind === "pet") return ["natuur"];
  // A small thing in a green or watery scene: the scene is what the photo is of.
  const outdoors = (setting.place !== undefined && setting.place !== "gebouw") || setting.natural;
  return outdoors && main.area < 0.25 ? ["natuur", "overig"] : ["overig"];
}

// A category of the user's own that names something seen comes first, most salient first; the
// subject it names becomes the one the name is about.
function decide(subjects: Subject[], setting: Setting, colour: ColourStats, categories: string[]) {
  // A sure speck is a subject, but the main one only when nothing larger was seen.
  const large = subjects.filter((s) => !isSpeck(s));
  const candidates = large.length > 0 ? large : subjects;
  for (const s of candidates) {
    const own = categories.find((c) => categoryNames(c, s.word));
    if (own) return { main: s, category: own };
  }
  const main = mainOf(candidates);
  if (categories.length === 0) return { main, category: "Overig" };
  return { main, category: firstTheme(categories, themesOf(main, subjects, setting, colour)) };
}

function subjectConfidence(main: Subject, setting: Setting): number {
  const sure = Math.min(1, Math.max(0, (main.best - 0.3) / 0.5));
  return Math.round(100 * Math.min(0.9, (setting.look === "photo" ? 0.35 : 0.25) + 0.5 * sure)) / 100;
}

function sceneOnly(setting: Setting, colour: ColourStats, f: Features, categories: string[]): Scene {
  const { light } = describeColour(colour);
  const name = sceneName(setting, f, light.split("_"));
  const natural = setting.natural || (setting.place !== undefined && setting.place !== "gebouw") ||
    ["mist", "zonsondergang", "sneeuw", "schemering"].includes(setting.light ?? "");
  // Shares of such proposals that were right on the labelled photos, rounded down.
  const confidence = setting.look === "text"
    ? 0.6
    : setting.look === "graphic" || setting.place
    ? 0.55
    : setting.light
    ? 0.25
    : COLOUR_CONFIDENCE;
  let category: string;
  if (categories.length === 0) category = "Overig";
  else if (setting.look !== "photo" || setting.place === "gebouw") category = firstTheme(categories, ["overig"]);
  else if (natural) category = firstTheme(categories, ["natuur"]);
  else if (colour.hue === null || colour.saturatedShare < 0.15) category = chooseCategory(categories, colour);
  else category = firstTheme(categories, ["overig"]);
  return { category, name, confidence, recognised: false };
}

export function describeScene(seen: Seen, colour: ColourStats, f: Features, categories: string[]): Scene {
  const setting = settingOf(f);
  // In a drawing or on a page the detector reads patterns as things: only sure ones count.
  const subjects = subjectsOf(seen).filter((s) => setting.look === "photo" || s.best >= SURE_SCORE);
  if (subjects.length === 0) return sceneOnly(setting, colour, f, categories);
  const { main, category } = decide(subjects, setting, colour, categories);
  const companions = subjects.filter((g) => g !== main && g.best >= COMPANION_SCORE && g.area >= COMPANION_AREA);
  return {
    category,
    name: subjectName(main, companions, setting, f),
    confidence: subjectConfidence(main, setting),
    recognised: true,
  };
}
