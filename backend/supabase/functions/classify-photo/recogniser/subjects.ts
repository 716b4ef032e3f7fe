// What the detector saw, read as a person would: the boxes that are too doubtful, too small or
// too implausible are dropped, the rest are grouped by what they are, most telling first.
import { DUTCH, type Word } from "./coco.ts";
import type { Box, Detection, Face, Seen } from "./detector.ts";

// Below these a detection counts as not seen; things beside people must be surer still, since a
// small false "remote" in someone's hand would otherwise end up in the name.
export const SEEN_SCORE = 0.35;
// People are the detector's best-trained class: a half-turned back still scores about 0.3.
export const PERSON_SCORE = 0.28;
export const FACE_SCORE = 0.8;
// A face this sure confirms a person box around it, though it would not count on its own.
const SUPPORTING_FACE = 0.75;
// Specks: boxes under 2 % of the frame are mostly texture the detector over-reads (birds in a
// sky of towers, a clock on a circuit board, oranges for sweets, a bird for a ladybird) unless
// it is sure of them. People are read well down to 1 %: a crowd, walkers on a lawn.
export const SPECK_AREA = 0.02;
const PERSON_SPECK_AREA = 0.01;
export const SURE_SCORE = 0.6;
// Everyday things are the detector's weakest classes: a frisbee for a cell, a remote for a box.
const THING_SCORE = 0.4;
// Fruit and vegetables that fill a good part of the frame are read at lower scores.
const FOOD_SCORE = 0.3;
const FOOD_AREA = 0.1;
// A doubtful box over most of the frame is a pattern: a person without a face, an umbrella.
const FRAME_FILLING = 0.5;
const THING_FRAME_FILLING = 0.85;
const SURE_PERSON_SCORE = 0.5;
// People far smaller than the main one (a crowd behind a player) are background.
const BACKGROUND_PERSON_SHARE = 0.1;

export interface Subject {
  label: string;
  word: Word;
  count: number;
  best: number; // highest score
  area: number; // largest box
  box: Box; // the largest box
  salience: number;
  face: number; // people: the largest face's share of the frame
}

// A sure speck still counts, but never as the main subject beside something larger.
export const isSpeck = (s: Subject) => s.area < (s.label === "person" ? PERSON_SPECK_AREA : SPECK_AREA);

const inside = (inner: Box, outer: Box, slack = 0.05) =>
  inner.x1 >= outer.x1 - slack && inner.x2 <= outer.x2 + slack && inner.y1 >= outer.y1 - slack &&
  inner.y2 <= outer.y2 + slack;

function threshold(d: Detection): number {
  const kind = DUTCH[d.label].kind;
  if (d.label === "person") return PERSON_SCORE;
  if (kind === "food" && d.area >= FOOD_AREA) return FOOD_SCORE;
  return kind === "thing" ? THING_SCORE : SEEN_SCORE;
}

function plausible(d: Detection, faces: Face[], mainPerson: number): boolean {
  if (!DUTCH[d.label] || d.score < threshold(d)) return false;
  if (d.label !== "person") {
    if (d.area < SPECK_AREA && d.score < SURE_SCORE) return false;
    return !(DUTCH[d.label].kind === "thing" && d.area >= THING_FRAME_FILLING && d.score < SURE_SCORE);
  }
  if (d.area < PERSON_SPECK_AREA && d.score < SURE_PERSON_SCORE) return false;
  const faced = faces.some((f) => f.score >= SUPPORTING_FACE && inside(f.box, d.box));
  if (d.area >= FRAME_FILLING && d.score < SURE_PERSON_SCORE && !faced) return false;
  return !(d.area < BACKGROUND_PERSON_SHARE * mainPerson && d.score < SURE_PERSON_SCORE);
}

function add(groups: Map<string, Subject>, label: string, score: number, area: number, box: Box) {
  const g = groups.get(label) ??
    { label, word: DUTCH[label], count: 0, best: 0, area: 0, box, salience: 0, face: 0 };
  g.count++;
  g.best = Math.max(g.best, score);
  if (area > g.area) [g.area, g.box] = [area, box];
  g.salience += score * Math.sqrt(area);
  groups.set(label, g);
}

// The detector often takes a cat for a dog and back: when both are read in one place and neither
// surely, the photo shows a pet.
const PET: Word = { one: "huisdier", many: "huisdieren", kind: "pet", also: ["huisdieren", "dier", "dieren"] };
const PETS = ["cat", "dog"];
// Several kinds of fruit together, each read unsurely: a bowl or a plate of fruit.
const FRUIT: Word = { one: "fruit", many: "fruit", kind: "food", also: ["fruit", "eten"] };
const FRUITS = ["apple", "orange", "banana"];

function mergeFruit(groups: Map<string, Subject>) {
  const fruit = FRUITS.map((f) => groups.get(f)).filter((g): g is Subject => g !== undefined);
  if (fruit.length < 2) return;
  const largest = fruit.reduce((a, b) => (b.area > a.area ? b : a));
  for (const g of fruit) groups.delete(g.label);
  groups.set("fruit", {
    ...largest,
    label: "fruit",
    word: FRUIT,
    count: 1,
    best: Math.max(...fruit.map((g) => g.best)),
    salience: fruit.reduce((a, g) => a + g.salience, 0),
  });
}

function overlap(a: Box, b: Box): number {
  const w = Math.max(0, Math.min(a.x2, b.x2) - Math.max(a.x1, b.x1));
  const h = Math.max(0, Math.min(a.y2, b.y2) - Math.max(a.y1, b.y1));
  const smaller = Math.min((a.x2 - a.x1) * (a.y2 - a.y1), (b.x2 - b.x1) * (b.y2 - b.y1));
  return smaller > 0 ? (w * h) / smaller : 0;
}

function unsurePet(g: Subject, seen: Seen): boolean {
  if (!PETS.includes(g.label) || g.best >= SURE_SCORE) return false;
  return seen.objects.some((d) => PETS.includes(d.label) && d.label !== g.label && overlap(d.box, g.box) > 0.7);
}

export function subjectsOf(seen: Seen): Subject[] {
  const groups = new Map<string, Subject>();
  const mainPerson = Math.max(
    0,
    ...seen.objects.filter((d) => d.label === "person" && d.score >= SURE_PERSON_SCORE).map((d) => d.area),
  );
  const persons: Detection[] = [];
  for (const d of seen.objects) {
    if (!plausible(d, seen.faces, mainPerson)) continue;
    add(groups, d.label, d.score, d.area, d.box);
    if (d.label === "person") persons.push(d);
  }
  // Faces the person boxes missed (a close portrait) still count as people.
  for (const f of seen.faces) {
    if (f.score < FACE_SCORE || persons.some((p) => inside(f.box, p.box))) continue;
    add(groups, "person", f.score, f.area, f.box);
  }
  for (const g of groups.values()) if (unsurePet(g, seen)) g.word = PET;
  mergeFruit(groups);
  const people = groups.get("person");
  if (people) people.face = Math.max(0, ...seen.faces.filter((f) => f.score >= SUPPORTING_FACE).map((f) => f.area));
  return [...groups.values()].sort((a, b) => b.salience - a.salience);
}
