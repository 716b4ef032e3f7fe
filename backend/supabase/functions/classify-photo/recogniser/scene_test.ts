import { deepStrictEqual as eq, ok } from "node:assert/strict";
import type { ColourStats } from "../offline.ts";
import { COCO_LABELS, DUTCH } from "./coco.ts";
import type { Detection, Face, Seen } from "./detector.ts";
import type { Features } from "./features.ts";
import { describeScene } from "./scene.ts";

const DEFAULTS = ["Familie", "Vakantie", "Natuur", "Feest", "Overig"];
const WITH_FOOD = ["Familie", "Vakantie", "Natuur", "Eten", "Feest", "Overig"];
const grey: ColourStats = { brightness: 130, saturatedShare: 0.05, hue: null, decoded: true };
const blue: ColourStats = { brightness: 150, saturatedShare: 0.5, hue: "blauw", decoded: true };
const orange: ColourStats = { brightness: 140, saturatedShare: 0.6, hue: "oranje", decoded: true };

// An ordinary indoor photograph: textured, some colour, no sky, no greenery, no text.
const photo: Features = {
  brightness: 0.45,
  contrast: 0.2,
  saturation: 0.3,
  edgeShare: 0.15,
  textureShare: 0.4,
  straightShare: 0.25,
  uprightShare: 0.5,
  smoothShare: 0.05,
  colours: 90,
  topColourShare: 0.25,
  hues: 3,
  rowShare: 0.2,
  palette: [["bruin", 0.4], ["grijs", 0.3], ["oranje", 0.1]],
  border: "bruin",
  skyTop: 0,
  blueTop: 0,
  greenShare: 0.02,
  foliageShare: 0.01,
  waterBottom: 0,
  blueBottom: 0,
  greenBottom: 0,
  snowBottom: 0,
  sunsetTop: 0.05,
  darkShare: 0.05,
  textLines: 0,
  inkShare: 0,
  inkRuns: 0,
};
const meadow: Features = { ...photo, greenShare: 0.6, foliageShare: 0.5, palette: [["groen", 0.6]], border: "groen" };
const lake: Features = {
  ...photo,
  skyTop: 0.9,
  blueTop: 0.8,
  rowShare: 0.7,
  waterBottom: 0.5,
  blueBottom: 0.5,
  palette: [["blauw", 0.7]],
  border: "blauw",
};
const flat: Features = { ...photo, smoothShare: 0.8, colours: 8, edgeShare: 0.02, textureShare: 0.01, saturation: 0 };
const wallpaper: Features = { ...photo, edgeShare: 0.01, textureShare: 0.05, smoothShare: 0.3, hues: 4 };

// A box of `area` in the middle of the frame, unless given.
function centred(area: number) {
  const side = Math.sqrt(area) / 2;
  return { x1: 0.5 - side, y1: 0.5 - side, x2: 0.5 + side, y2: 0.5 + side };
}
const d = (label: string, score = 0.6, area = 0.1, box = centred(area)): Detection => ({ label, score, area, box });
const face = (score: number, area: number, box = centred(area)): Face => ({ score, area, box });
const seen = (objects: Detection[], faces: Face[] = []): Seen => ({ objects, faces });
const people = (n: number, score: number, area: number) => Array.from({ length: n }, () => d("person", score, area));

Deno.test("every COCO label has a Dutch singular and plural without accents", () => {
  for (const label of COCO_LABELS) {
    const w = DUTCH[label];
    eq(typeof w?.one === "string" && typeof w.many === "string", true, label);
    eq(/^[a-z' ]+$/.test(w.one + w.many), true, `${label}: ${w.one}/${w.many}`);
  }
});

Deno.test("what is seen gives a default category and a Dutch name", () => {
  const cases: [string, Seen, ColourStats, Features, string, string][] = [
    ["one person", seen([d("person", 0.8, 0.4)]), grey, photo, "Familie", "persoon"],
    [
      "two people with a cake",
      seen([d("person"), d("person", 0.5), d("cake", 0.7, 0.05)]),
      grey,
      photo,
      "Feest",
      "twee_personen_met_taart",
    ],
    [
      "two people with wine glasses",
      seen([d("person"), d("person"), d("wine glass", 0.6, 0.03), d("wine glass", 0.5, 0.03)]),
      grey,
      photo,
      "Feest",
      "twee_personen_met_twee_wijnglazen",
    ],
    [
      "a person with a dog",
      seen([d("person", 0.8, 0.3), d("dog", 0.7, 0.1)]),
      grey,
      photo,
      "Familie",
      "persoon_met_hond",
    ],
    ["a horse in a green field", seen([d("horse", 0.7, 0.2)]), orange, meadow, "Natuur", "paard_in_het_groen"],
    ["a boat on the water", seen([d("boat", 0.6, 0.05)]), blue, lake, "Vakantie", "boot_op_het_water"],
    ["people on a bright blue scene", seen(people(3, 0.6, 0.1)), blue, photo, "Vakantie", "drie_personen"],
    ["a cup", seen([d("cup", 0.5, 0.2)]), orange, photo, "Overig", "kopje"],
    ["a bench in a green park", seen([d("bench", 0.5, 0.05)]), orange, meadow, "Natuur", "bankje_in_het_groen"],
    // A crowd behind the player is background; so are doubtful specks of people.
    [
      "a player before a crowd",
      seen([d("person", 0.6, 0.5), d("person", 0.4, 0.02), d("person", 0.45, 0.004)]),
      orange,
      meadow,
      "Familie",
      "persoon_in_het_groen",
    ],
    ["many people", seen(people(15, 0.6, 0.02)), grey, photo, "Familie", "groep_personen"],
    [
      "a small sure thing beside people is named, a doubtful one not",
      seen([d("person", 0.8, 0.3), d("sports ball", 0.6, 0.01), d("remote", 0.43, 0.001)]),
      orange,
      meadow,
      "Familie",
      "persoon_met_bal_in_het_groen",
    ],
    ["a weak face is no one", seen([d("cat", 0.5, 0.6)], [face(0.75, 0.3)]), orange, photo, "Natuur", "kat"],
  ];
  for (const [what, s, colour, f, category, name] of cases) {
    const scene = describeScene(s, colour, f, DEFAULTS);
    eq([scene.category, scene.name], [category, name], what);
    ok(scene.recognised && scene.confidence >= 0.3 && scene.confidence <= 0.9, `${what}: ${scene.confidence}`);
  }
});

Deno.test("doubtful boxes are no subject: specks, faceless frame-filling people, frame-filling things", () => {
  const nothing: [string, Seen][] = [
    ["one doubtful speck", seen([d("car", 0.4, 0.0005)])],
    ["a flock of doubtful specks", seen([d("bird", 0.5, 0.001), d("bird", 0.47, 0.001), d("bird", 0.44, 0.002)])],
    ["specks read as oranges", seen([d("orange", 0.49, 0.021 / 2), d("orange", 0.41, 0.019 / 2)])],
    ["a doubtful bird of 1.5 %", seen([d("bird", 0.37, 0.015)])],
    ["a doubtful thing", seen([d("frisbee", 0.38, 0.053)])],
    ["a person box over the frame without a face", seen([d("person", 0.41, 0.9)])],
    ["an umbrella over the frame", seen([d("umbrella", 0.57, 0.95)])],
    ["below the threshold", seen([d("dog", 0.3, 0.3)])],
  ];
  for (const [what, s] of nothing) eq(describeScene(s, orange, photo, DEFAULTS).recognised, false, what);
  // The same boxes, when the detector is sure or a face confirms the person, are subjects.
  eq(describeScene(seen([d("kite", 0.63, 0.009)]), blue, photo, DEFAULTS).name, "vlieger");
  const faced = seen([d("person", 0.41, 0.9, { x1: 0, y1: 0, x2: 1, y2: 0.9 })], [face(0.79, 0.2, centred(0.2))]);
  eq(describeScene(faced, orange, photo, DEFAULTS).category, "Familie");
});

Deno.test("the subject that decides the category is the one the name is about", () => {
  const cases: [string, string[], Seen, string, string][] = [
    // The dog names the user's category, so the larger bicycle is only its companion.
    [
      "a dog beside a larger bicycle",
      ["Familie", "Huisdieren", "Overig"],
      seen([d("bicycle", 0.8, 0.4), d("dog", 0.5, 0.1)]),
      "Huisdieren",
      "hond_met_fiets",
    ],
    [
      "a person with a cat, and a pets category",
      ["Familie", "Huisdieren", "Overig"],
      seen([d("person", 0.9, 0.3), d("cat", 0.6, 0.2)]),
      "Huisdieren",
      "kat_met_persoon",
    ],
    // A bus filling half the frame is the subject, not the people in front of it.
    [
      "a bus with people before it",
      DEFAULTS,
      seen([d("bus", 0.89, 0.5), ...people(3, 0.5, 0.02)]),
      "Overig",
      "bus_met_drie_personen",
    ],
    // A sure speck of a person counts, but not as the main subject beside something larger.
    [
      "a car with a tiny person far off",
      DEFAULTS,
      seen([d("car", 0.4, 0.03), d("person", 0.9, 0.009)]),
      "Overig",
      "auto_met_persoon",
    ],
    [
      "a cat the detector also calls a dog",
      DEFAULTS,
      seen([d("dog", 0.46, 0.92), d("cat", 0.22, 0.92)]),
      "Natuur",
      "huisdier",
    ],
    ["a dog it is sure of", DEFAULTS, seen([d("dog", 0.7, 0.5), d("cat", 0.22, 0.5)]), "Natuur", "hond"],
    ["apples and oranges", WITH_FOOD, seen([d("apple", 0.33, 0.18), d("orange", 0.33, 0.18)]), "Eten", "fruit"],
    ["a cup, and a food category", WITH_FOOD, seen([d("cup", 0.5, 0.2)]), "Eten", "kopje"],
    ["a cake alone, and a food category", WITH_FOOD, seen([d("cake", 0.7, 0.2)]), "Eten", "taart"],
  ];
  for (const [what, categories, s, category, name] of cases) {
    const scene = describeScene(s, grey, photo, categories);
    eq([scene.category, scene.name], [category, name], what);
  }
});

Deno.test("a category of the user's own that names what is seen wins", () => {
  const cases: [string[], Seen, string][] = [
    [["Familie", "Huisdieren", "Overig"], seen([d("dog")]), "Huisdieren"],
    [["Familie", "Huisdieren", "Overig"], seen([d("bird")]), "Huisdieren"],
    [["Familie", "Auto's", "Overig"], seen([d("car"), d("car")]), "Auto's"],
    [["Overig", "Paarden en pony's"], seen([d("horse")]), "Paarden en pony's"],
    [["Familie", "Dierentuin"], seen([d("giraffe")]), "Dierentuin"],
    // Word forms, not any substring: "kat" does not name "Katholieke school".
    [["Katholieke school", "Overig"], seen([d("cat")]), "Overig"],
    // No fitting category at all: the first one, as with a model.
    [["Werk", "Thuis"], seen([d("dog")]), "Werk"],
    [[], seen([d("dog")]), "Overig"],
  ];
  for (const [categories, s, want] of cases) {
    eq(describeScene(s, grey, photo, categories).category, want, categories.join(","));
  }
});

Deno.test("in a drawing only sure things count, and they are drawn", () => {
  eq(describeScene(seen([d("person", 0.5, 0.3)]), blue, wallpaper, DEFAULTS).recognised, false);
  const drawn = describeScene(seen([d("person", 0.7, 0.3)]), blue, wallpaper, DEFAULTS);
  eq([drawn.category, drawn.name], ["Overig", "tekening_van_een_persoon"]);
});

Deno.test("nothing recognised: named and filed by what the image shows", () => {
  const cases: [string, Features, ColourStats, string, string][] = [
    [
      "an abstract wallpaper",
      { ...wallpaper, palette: [["blauw", 0.6], ["paars", 0.3]] },
      blue,
      "Overig",
      "kleurverloop_in_blauw_en_paars",
    ],
    [
      "white letters of a mask on black",
      { ...flat, palette: [["zwart", 0.8], ["wit", 0.2]], border: "zwart" },
      grey,
      "Overig",
      "witte_vormen_op_zwart",
    ],
    ["a blank white image", { ...flat, palette: [["wit", 1]], border: "wit" }, grey, "Overig", "effen_wit_vlak"],
    ["a lake under a blue sky", lake, blue, "Natuur", "water_onder_blauwe_lucht"],
    ["green leaves close up", meadow, orange, "Natuur", "groene_bladeren"],
    [
      "a page of text",
      { ...photo, textLines: 12, inkRuns: 9, inkShare: 0.15, saturation: 0.01, smoothShare: 0.4, border: "wit" },
      grey,
      "Overig",
      "bladzijde_met_tekst",
    ],
    // Coloured but not natural: a person would not call this nature.
    ["an indoor photo", photo, orange, "Overig", "bruine_en_grijze_tinten_bij_daglicht"],
  ];
  for (const [what, f, colour, category, name] of cases) {
    const scene = describeScene(seen([]), colour, f, DEFAULTS);
    eq([scene.category, scene.name, scene.recognised], [category, name, false], what);
  }
  // The less the image shows, the lower the confidence.
  const guess = describeScene(seen([]), orange, photo, DEFAULTS).confidence;
  ok(guess < describeScene(seen([]), blue, lake, DEFAULTS).confidence);
  ok(guess <= 0.1);
});
