// From what the detector saw to a category of the user's list and a short Dutch name.
import { chooseCategory, type ColourStats, describeColour } from "../offline.ts";
import { DUTCH, type Kind, NUMBER_WORDS, type Word } from "./coco.ts";
import type { Seen } from "./detector.ts";

// Below these a detection counts as not seen; things beside people must be surer still, since a
// small false "remote" in someone's hand would otherwise end up in the name.
export const SEEN_SCORE = 0.35;
// People are the detector's best-trained class: a half-turned back still scores about 0.3.
export const PERSON_SCORE = 0.28;
export const FACE_SCORE = 0.8;
const COMPANION_SCORE = 0.45;
const COMPANION_AREA = 0.004;
// People far smaller than the main one (a crowd behind a player) are background.
const BACKGROUND_PERSON_SHARE = 0.1;
const SURE_PERSON_SCORE = 0.5;
const MAX_WORDS = 6;
// One doubtful speck is no subject (a "car" in an aerial view); a flock of specks is.
const SPECK_AREA = 0.002;

interface Group {
  label: string;
  word: Word;
  count: number;
  best: number; // highest score
  area: number; // largest box
  salience: number;
}

export interface Scene {
  category: string;
  name: string;
  recognised: boolean; // false: nothing seen, named by colour and light
}

const THEME_STEMS: Record<string, string[]> = {
  feest: ["feest", "verjaardag", "party", "bruiloft", "huwelijk", "kerst", "evenement"],
  vakantie: ["vakantie", "reis", "reizen", "strand", "zomer", "uitje", "trip"],
  familie: ["familie", "gezin", "mensen", "personen", "portret", "vrienden", "kinderen"],
  natuur: ["natuur", "landschap", "dieren", "buiten", "tuin", "bos"],
  overig: ["overig", "divers", "anders", "rest"],
};

// Lower case, apostrophes dropped ("Auto's" → "autos"), so category names and words compare.
const norm = (s: string) => s.toLowerCase().replace(/['’`]/g, "");

function wordsOfCategory(name: string): string[] {
  return norm(name).split(/[^\p{L}\p{N}]+/u).filter((w) => w !== "");
}

function categoryNames(category: string, word: Word): boolean {
  const forms = [word.one, word.many, ...(word.also ?? [])].map(norm);
  return wordsOfCategory(category).some((w) => forms.some((f) => w === f || (f.length >= 4 && w.startsWith(f))));
}

function groupsOf(seen: Seen): Group[] {
  const byLabel = new Map<string, Group>();
  const threshold = (label: string) => label === "person" ? PERSON_SCORE : SEEN_SCORE;
  const persons = seen.objects.filter((d) => d.label === "person" && d.score >= PERSON_SCORE);
  const mainPerson = Math.max(0, ...persons.map((p) => p.area));
  for (const d of seen.objects) {
    const word = DUTCH[d.label];
    if (!word || d.score < threshold(d.label)) continue;
    if (d.label === "person" && d.area < BACKGROUND_PERSON_SHARE * mainPerson && d.score < SURE_PERSON_SCORE) continue;
    const g = byLabel.get(d.label) ?? { label: d.label, word, count: 0, best: 0, area: 0, salience: 0 };
    g.count++;
    g.best = Math.max(g.best, d.score);
    g.area = Math.max(g.area, d.area);
    g.salience += d.score * Math.sqrt(d.area);
    byLabel.set(d.label, g);
  }
  // Faces the person boxes missed (a close portrait) still count as people.
  const faces = seen.faces.filter((f) => f.score >= FACE_SCORE);
  if (faces.length > 0) {
    const g = byLabel.get("person") ??
      { label: "person", word: DUTCH.person, count: 0, best: 0, area: 0, salience: 0 };
    if (faces.length > g.count) {
      g.salience += faces.slice(g.count).reduce((s, f) => s + f.score * Math.sqrt(f.area), 0);
      g.count = faces.length;
    }
    g.best = Math.max(g.best, ...faces.map((f) => f.score));
    g.area = Math.max(g.area, ...faces.map((f) => f.area));
    byLabel.set("person", g);
  }
  return [...byLabel.values()]
    .filter((g) => g.count > 1 || g.area >= SPECK_AREA || g.best >= SURE_PERSON_SCORE)
    .sort((a, b) => b.salience - a.salience);
}

function counted(g: Group): string[] {
  if (g.count === 1) return g.word.one.split(" ");
  if (g.count < NUMBER_WORDS.length) return [NUMBER_WORDS[g.count], g.word.many];
  return g.label === "person" ? ["groep", "personen"] : ["veel", g.word.many];
}

function setting(main: Group, colour: ColourStats): string[] {
  const coloured = colour.decoded && colour.hue !== null && colour.saturatedShare >= 0.25;
  if (colour.decoded && colour.brightness < 60) return ["in", "het", "donker"];
  if (coloured && colour.hue === "groen") return ["in", "het", "groen"];
  if (coloured && colour.hue === "blauw") {
    if (["bird", "airplane", "kite"].includes(main.label)) return ["tegen", "blauwe", "lucht"];
    if (["boat", "surfboard"].includes(main.label)) return ["op", "het", "water"];
  }
  return [];
}

function nameOf(groups: Group[], colour: ColourStats): string {
  const people = groups.find((g) => g.label === "person");
  const main = people ?? groups[0];
  const words = counted(main);
  const companions = groups.filter((g) => g !== main && g.best >= COMPANION_SCORE && g.area >= COMPANION_AREA);
  const extra: string[][] = companions.slice(0, 2).map(counted);
  if (extra.length > 0 && words.length + 1 + extra[0].length <= MAX_WORDS) {
    words.push("met", ...extra[0]);
    if (extra.length > 1 && words.length + 1 + extra[1].length <= MAX_WORDS) words.push("en", ...extra[1]);
  } else {
    const place = setting(main, colour);
    if (words.length + place.length <= MAX_WORDS) words.push(...place);
  }
  return words.join("_");
}

function firstWithStem(categories: string[], theme: string): string | undefined {
  const lower = categories.map((c) => c.toLowerCase());
  for (const stem of THEME_STEMS[theme]) {
    const i = lower.findIndex((c) => c.includes(stem));
    if (i >= 0) return categories[i];
  }
  return undefined;
}

function themeOf(groups: Group[], colour: ColourStats): string[] {
  const has = (k: Kind) => groups.some((g) => g.word.kind === k);
  const people = groups.find((g) => g.label === "person")?.count ?? 0;
  const party = groups.filter((g) => g.word.kind === "party");
  const cake = party.some((g) => g.label === "cake");
  const bright = colour.decoded && colour.brightness > 110 && colour.saturatedShare > 0.2;
  const beachLike = bright && (colour.hue === "blauw" || colour.hue === "geel");
  if (cake || (party.length > 0 && people >= 2)) return ["feest", "familie"];
  if (has("holiday") || (people > 0 && beachLike)) return ["vakantie", "natuur"];
  if (people > 0) return ["familie"];
  if (has("animal") || has("pet")) return ["natuur"];
  // Things in a green or blue scene: the scene is what the photo is of.
  const thingArea = Math.max(...groups.map((g) => g.area));
  const outdoors = colour.decoded && colour.saturatedShare >= 0.3 && (colour.hue === "groen" || colour.hue === "blauw");
  if (outdoors && thingArea < 0.25) return ["natuur", "overig"];
  return ["overig"];
}

function categoryOf(groups: Group[], colour: ColourStats, categories: string[]): string {
  // A category of the user's own that names something seen comes first, most salient first.
  for (const g of groups) {
    const own = categories.find((c) => categoryNames(c, g.word));
    if (own) return own;
  }
  for (const theme of [...themeOf(groups, colour), "overig"]) {
    const c = firstWithStem(categories, theme);
    if (c) return c;
  }
  return categories[0];
}

export function describeScene(seen: Seen, colour: ColourStats, categories: string[]): Scene {
  const groups = groupsOf(seen);
  if (groups.length === 0) {
    // Nothing recognised: landscapes mostly, which the colours describe best. Without anyone in
    // it, a people category would be a guess, so coloured scenes go to nature.
    const { subject, light } = describeColour(colour);
    let category: string | undefined;
    if (categories.length === 0) category = "Overig";
    else if (colour.decoded && colour.hue !== null && colour.saturatedShare >= 0.15) {
      category = firstWithStem(categories, "natuur");
    }
    return { category: category ?? chooseCategory(categories, colour), name: `${subject}_${light}`, recognised: false };
  }
  const category = categories.length === 0 ? "Overig" : categoryOf(groups, colour, categories);
  return { category, name: nameOf(groups, colour), recognised: true };
}
