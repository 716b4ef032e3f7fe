import { deepStrictEqual as eq, ok } from "node:assert/strict";
// @ts-types="./jpeg-js.d.ts"
import jpeg from "npm:jpeg-js@^0.4.4";
import { categoriesFromPrompt, offlineAnswer } from "./offline.ts";

const PROMPT = [
  "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].",
  "Bedenk een Nederlandse bestandsnaam van maximaal 5-6 woorden die beschrijft WAT er op de foto te zien is, alsof je de foto aan iemand beschrijft. Gebruik woorden die het onderwerp en de situatie benoemen. Geen losse stijl- of sfeerwoorden zoals 'minimalistisch', 'breedbeeld', 'rustig' of 'sfeervol'. Verbind de woorden met underscores. Altijd in het Nederlands.",
  "Voorbeelden: eenzame_windmolen_in_de_winter, kinderen_spelen_op_het_strand.",
  "Geef de response ALLEEN in dit formaat: Categorie: X | Naam: Y",
].join("\n");
const promptWith = (cats: string[]) => PROMPT.replace(/\[.*\]/, `[${cats.join(", ")}]`);

// A JPEG whose left part has one colour and the rest another, so dominance is what is tested.
function jpegOf(main: [number, number, number], other: [number, number, number] = main, share = 1): Uint8Array {
  const width = 64, height = 48;
  const data = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = x < width * share ? main : other;
      data.set([r, g, b, 255], (y * width + x) * 4);
    }
  }
  return jpeg.encode({ width, height, data }, 90).data;
}

Deno.test("the categories come from the prompt's first line", () => {
  eq(categoriesFromPrompt(PROMPT), ["Familie", "Vakantie", "Natuur", "Feest", "Overig"]);
  eq(categoriesFromPrompt(promptWith(["Één"])), ["Één"]);
  eq(categoriesFromPrompt("Zeg iets over deze foto."), []);
});

Deno.test("colours and brightness decide category and name", () => {
  const cases: [string, Uint8Array, string[], string][] = [
    ["green daylight", jpegOf([60, 170, 70]), [], "Categorie: Natuur | Naam: groene_natuur_bij_daglicht"],
    ["mostly green", jpegOf([60, 170, 70], [200, 30, 30], 0.7), [], "Categorie: Natuur | Naam: groene_natuur_bij_daglicht"],
    ["dark red", jpegOf([120, 20, 30]), [], "Categorie: Feest | Naam: rode_kleuren_in_het_donker"],
    ["grey", jpegOf([128, 128, 128]), [], "Categorie: Overig | Naam: grijze_tinten_bij_daglicht"],
    ["white", jpegOf([245, 245, 245]), [], "Categorie: Overig | Naam: witte_vlakken_in_fel_licht"],
    ["dim brown", jpegOf([110, 70, 30]), [], "Categorie: Familie | Naam: bruine_tinten_bij_schemering"],
    ["blue, own list", jpegOf([90, 150, 230]), ["Dieren", "Strand"], "Categorie: Strand | Naam: blauwe_lucht_bij_daglicht"],
    ["no fitting name", jpegOf([90, 150, 230]), ["Werk", "Hobby"], "Categorie: Werk | Naam: blauwe_lucht_bij_daglicht"],
  ];
  for (const [name, image, cats, output] of cases) {
    const a = offlineAnswer(image, "image/jpeg", cats.length ? promptWith(cats) : PROMPT);
    eq(a.output, output, name);
    ok(a.tokens_used > 100, name);
  }
});

Deno.test("undecodable and non-JPEG input still gets an answer in the asked form", () => {
  const form = /^Categorie: (Familie|Vakantie|Natuur|Feest|Overig) \| Naam: [a-z]+(_[a-z]+)+$/;
  const inputs: [Uint8Array, string][] = [
    [new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5]), "image/jpeg"], // truncated JPEG
    [jpegOf([10, 200, 10]).slice(0, 300), "image/jpeg"],
    [new Uint8Array([0x89, 0x50, 0x4e, 0x47, ...new Array(500).fill(0).map((_, i) => (i * 37) % 256)]), "image/png"],
    [new TextEncoder().encode("RIFF....WEBPVP8 "), "image/webp"],
    [new Uint8Array(0), "image/png"],
    [new Uint8Array([1]), "image/bmp"],
  ];
  for (const [bytes, type] of inputs) {
    const a = offlineAnswer(bytes, type, PROMPT);
    ok(form.test(a.output), `${type} ${bytes.length}: ${a.output}`);
  }
  // An uncompressed BMP's bytes are its pixels (BGR), so the colour is seen there too.
  const bmp = new Uint8Array(54 + 3 * 1000);
  bmp.set([0x42, 0x4d]);
  for (let i = 54; i < bmp.length; i += 3) bmp.set([70, 170, 60], i);
  eq(offlineAnswer(bmp, "image/bmp", PROMPT).output, "Categorie: Natuur | Naam: groene_natuur_bij_daglicht");
  // Without a category list in the prompt there is still a category.
  ok(offlineAnswer(bmp, "image/bmp", "Wat zie je?").output.startsWith("Categorie: Overig | Naam: "));
});
