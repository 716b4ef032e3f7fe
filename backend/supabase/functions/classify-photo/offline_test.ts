import { deepStrictEqual as eq, ok } from "node:assert/strict";
// @ts-types="./jpeg-js.d.ts"
import jpeg from "npm:jpeg-js@^0.4.4";
import { categoriesFromPrompt, COLOUR_CONFIDENCE, offlineAnswer, UNREADABLE } from "./offline.ts";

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

Deno.test("colours and brightness decide category and name; no tokens are spent", () => {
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
    const a = offlineAnswer(image, cats.length ? promptWith(cats) : PROMPT);
    eq(a, { ok: true, output, tokens_used: 0, confidence: COLOUR_CONFIDENCE }, name);
  }
});

// A plain uncompressed BMP header (BITMAPINFOHEADER) followed by `pixels` BGR triples.
function bmpOf(bgr: [number, number, number], pixels: number, bits = 24): Uint8Array {
  const b = new Uint8Array(54 + 3 * pixels);
  const v = new DataView(b.buffer);
  b.set([0x42, 0x4d]);
  v.setUint32(2, b.length, true);
  v.setUint32(10, 54, true);
  v.setUint32(14, 40, true);
  v.setUint16(28, bits, true);
  for (let i = 54; i + 3 <= b.length; i += 3) b.set(bgr, i);
  return b;
}

Deno.test("what holds no readable picture is said to be unreadable; a plain BMP is read from its bytes", () => {
  const unreadable: [string, Uint8Array][] = [
    ["truncated JPEG header", new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5])],
    ["JPEG cut off", jpegOf([10, 200, 10]).slice(0, 300)],
    ["broken PNG", new Uint8Array([0x89, 0x50, 0x4e, 0x47, ...new Array(500).fill(0).map((_, i) => (i * 37) % 256)])],
    ["text named .webp", new TextEncoder().encode("RIFF....WEBPVP8 ")],
    ["text named .jpg", new TextEncoder().encode("Dit is geen foto maar een boodschappenlijst.")],
    ["empty", new Uint8Array(0)],
    ["one byte", new Uint8Array([1])],
    ["BM and then text", new TextEncoder().encode("BM" + "groen".repeat(400))],
    ["compressed BMP", (() => {
      const b = bmpOf([70, 170, 60], 1000);
      new DataView(b.buffer).setUint32(30, 1, true);
      return b;
    })()],
  ];
  for (const [what, bytes] of unreadable) eq(offlineAnswer(bytes, PROMPT), UNREADABLE, what);
  const bmp = offlineAnswer(bmpOf([70, 170, 60], 1000), PROMPT);
  eq(bmp.ok && bmp.output, "Categorie: Natuur | Naam: groene_natuur_bij_daglicht");
  // Without a category list in the prompt there is still a category.
  const loose = offlineAnswer(bmpOf([70, 170, 60], 1000), "Wat zie je?");
  ok(loose.ok && loose.output.startsWith("Categorie: Overig | Naam: "));
});
