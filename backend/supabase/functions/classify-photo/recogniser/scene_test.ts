import { deepStrictEqual as eq } from "node:assert/strict";
import type { ColourStats } from "../offline.ts";
import { COCO_LABELS, DUTCH } from "./coco.ts";
import type { Detection, Seen } from "./detector.ts";
import { describeScene } from "./scene.ts";

const DEFAULTS = ["Familie", "Vakantie", "Natuur", "Feest", "Overig"];
const grey: ColourStats = { brightness: 130, saturatedShare: 0.05, hue: null, decoded: true };
const green: ColourStats = { brightness: 130, saturatedShare: 0.5, hue: "groen", decoded: true };
const blue: ColourStats = { brightness: 150, saturatedShare: 0.5, hue: "blauw", decoded: true };
const orange: ColourStats = { brightness: 140, saturatedShare: 0.6, hue: "oranje", decoded: true };

const d = (label: string, score = 0.6, area = 0.1): Detection => ({ label, score, area });
const seen = (objects: Detection[], faces: Seen["faces"] = []): Seen => ({ objects, faces });

Deno.test("every COCO label has a Dutch singular and plural without accents", () => {
  for (const label of COCO_LABELS) {
    const w = DUTCH[label];
    eq(typeof w?.one === "string" && typeof w.many === "string", true, label);
    eq(/^[a-z' ]+$/.test(w.one + w.many), true, `${label}: ${w.one}/${w.many}`);
  }
});

Deno.test("what is seen gives a default category and a Dutch name", () => {
  const cases: [string, Seen, ColourStats, string, string][] = [
    ["one person", seen([d("person", 0.8, 0.4)]), grey, "Familie", "persoon"],
    [
      "two people with a cake",
      seen([d("person"), d("person", 0.5), d("cake", 0.7, 0.05)]),
      grey,
      "Feest",
      "twee_personen_met_taart",
    ],
    [
      "two people with wine glasses",
      seen([d("person"), d("person"), d("wine glass", 0.6, 0.01), d("wine glass", 0.5, 0.01)]),
      grey,
      "Feest",
      "twee_personen_met_twee_wijnglazen",
    ],
    ["a person with a dog", seen([d("person", 0.8, 0.3), d("dog", 0.7, 0.1)]), grey, "Familie", "persoon_met_hond"],
    ["a horse in a green field", seen([d("horse", 0.7, 0.2)]), green, "Natuur", "paard_in_het_groen"],
    [
      "four birds",
      seen([d("bird", 0.5, 0.001), d("bird", 0.5, 0.001), d("bird", 0.4, 0.001), d("bird", 0.4, 0.001)]),
      grey,
      "Natuur",
      "vier_vogels",
    ],
    ["a boat on the water", seen([d("boat", 0.6, 0.05)]), blue, "Vakantie", "boot_op_het_water"],
    ["people on a bright blue scene", seen([d("person"), d("person"), d("person")]), blue, "Vakantie", "drie_personen"],
    ["a cup", seen([d("cup", 0.5, 0.2)]), orange, "Overig", "kopje"],
    ["a bench in a green park", seen([d("bench", 0.5, 0.05)]), green, "Natuur", "bankje_in_het_groen"],
    // A crowd behind the player is background; a face the boxes missed still counts.
    [
      "a player before a crowd",
      seen([d("person", 0.6, 0.5), d("person", 0.4, 0.02), d("person", 0.3, 0.01)]),
      green,
      "Familie",
      "persoon_in_het_groen",
    ],
    ["a close portrait seen only as a face", seen([], [{ score: 0.9, area: 0.3 }]), orange, "Familie", "persoon"],
    ["a weak face is no one", seen([d("cat", 0.5, 0.6)], [{ score: 0.75, area: 0.3 }]), orange, "Natuur", "kat"],
    [
      "a small sure thing beside people is named, a doubtful one not",
      seen([d("person", 0.8, 0.3), d("sports ball", 0.6, 0.01), d("remote", 0.43, 0.001)]),
      green,
      "Familie",
      "persoon_met_bal",
    ],
    ["below the threshold nothing is seen", seen([d("dog", 0.3, 0.3)]), green, "Natuur", "groene_natuur_bij_daglicht"],
    ["one doubtful speck is nothing", seen([d("car", 0.4, 0.0005)]), grey, "Overig", "grijze_tinten_bij_daglicht"],
    ["many people", seen(Array.from({ length: 15 }, () => d("person", 0.6, 0.02))), grey, "Familie", "groep_personen"],
  ];
  for (const [what, s, colour, category, name] of cases) {
    const scene = describeScene(s, colour, DEFAULTS);
    eq([scene.category, scene.name], [category, name], what);
  }
});

Deno.test("a category of the user's own that names what is seen wins", () => {
  const cases: [string[], Seen, string][] = [
    [["Familie", "Huisdieren", "Overig"], seen([d("dog")]), "Huisdieren"],
    [["Familie", "Huisdieren", "Overig"], seen([d("person", 0.9, 0.3), d("cat", 0.6, 0.2)]), "Huisdieren"],
    [["Familie", "Huisdieren", "Overig"], seen([d("bird")]), "Huisdieren"],
    [["Familie", "Auto's", "Overig"], seen([d("car"), d("car")]), "Auto's"],
    [["Overig", "Paarden en pony's"], seen([d("horse")]), "Paarden en pony's"],
    [["Familie", "Dierentuin"], seen([d("giraffe")]), "Dierentuin"],
    // Word forms, not any substring: "kat" does not name "Katholieke school".
    [["Katholieke school", "Overig"], seen([d("cat")]), "Overig"],
    // No fitting category at all: the first one, as with a model.
    [["Werk", "Thuis"], seen([d("dog")]), "Werk"],
  ];
  for (const [categories, s, want] of cases) {
    eq(describeScene(s, grey, categories).category, want, categories.join(","));
  }
});

Deno.test("nothing seen: named by colour and light, coloured scenes to nature rather than people", () => {
  const autumn = describeScene(seen([]), orange, DEFAULTS);
  eq([autumn.category, autumn.name, autumn.recognised], ["Natuur", "oranje_gloed_bij_daglicht", false]);
  eq(describeScene(seen([]), grey, DEFAULTS).category, "Overig");
  eq(describeScene(seen([]), grey, []).category, "Overig");
});
