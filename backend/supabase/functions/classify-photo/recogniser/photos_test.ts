// The recogniser on photographs from Debian packages (installed by scripts/setup), each made
// into the upload form the program sends: a JPEG of at most 1024 px without metadata.
import { deepStrictEqual as eq, ok } from "node:assert/strict";
import { COLOUR_CONFIDENCE } from "../offline.ts";
import { makeUpload } from "./package_photos.ts";
import { DEFAULT_TIMEOUT_MS, type Recogniser, startRecogniser } from "./pool.ts";

const OPENCV = "/usr/share/doc/opencv-doc/examples"; // opencv-doc
const SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"; // python3-skimage
const MATE = "/usr/share/backgrounds/mate"; // mate-backgrounds

const PLASMA = "/usr/share/wallpapers"; // plasma-workspace-wallpapers

interface Photo {
  file: string;
  person: string; // what a person sees in it
  category: string | string[]; // with the default categories: the one, or those a person accepts
  name?: RegExp; // a name a person accepts
  not?: RegExp; // a name that would be confidently wrong (what the detector alone proposed)
}

const PHOTOS: Photo[] = [
  {
    file: `${OPENCV}/data/messi5.jpg`,
    person: "a footballer kicking the ball on the pitch, a crowd behind him",
    category: "Familie",
    name: /^persoon(_|$)/,
  },
  {
    file: `${OPENCV}/data/basketball1.png`,
    person: "two men in an office corridor, one holding a basketball (black and white)",
    category: "Familie",
    name: /^twee_personen/,
  },
  {
    file: `${SKIMAGE}/astronaut.png`,
    person: "an astronaut in an orange suit before a flag and a space shuttle",
    category: "Familie",
    name: /^(persoon|portret)(_|$)/,
  },
  { file: `${OPENCV}/hfs/data/000.jpg`, person: "a robin perched on a post", category: "Natuur", name: /^vogel(_|$)/ },
  // The detector reads this cat as a dog, and as a cat less surely: a pet, not a dog.
  {
    file: `${SKIMAGE}/chelsea.png`,
    person: "a close-up of a tabby cat's face",
    category: "Natuur",
    name: /^(kat|huisdier)$/,
    not: /hond/,
  },
  {
    file: `${SKIMAGE}/coffee.png`,
    person: "a cup of espresso with a spoon on a saucer",
    category: "Overig",
    name: /^kopje/,
  },
  {
    file: `${SKIMAGE}/motorcycle_right.png`,
    person: "a red motorcycle in a garage",
    category: "Overig",
    name: /^motor(_|$)/,
  },
  { file: `${MATE}/nature/GreenMeadow.jpg`, person: "a close-up of green grass", category: "Natuur", name: /gras/ },
  {
    file: `${OPENCV}/hfs/data/002.jpg`,
    person: "a lone tree in a green field under a blue sky",
    category: "Natuur",
    name: /^groen_veld_onder_blauwe_lucht$/,
  },
  {
    file: `${PLASMA}/Path/contents/images/1920x1080.jpg`,
    person: "a path through a pine forest",
    category: "Natuur",
    name: /^bos(_|$)/,
  },
  {
    file: `${PLASMA}/ColdRipple/contents/images/1920x1080.jpg`,
    person: "a wooden jetty running into a misty lake (grey)",
    category: "Natuur",
    name: /^water_in_de_mist$/,
  },
  {
    file: `${OPENCV}/data/imageTextN.png`,
    person: "a page of printed text",
    category: "Overig",
    name: /^bladzijde_met_(veel_|korte_)?tekst$/,
  },
  {
    file: `${MATE}/desktop/Ubuntu-Mate-Cold-no-logo.png`,
    person: "an abstract wallpaper: blurred green and blue bands on black",
    category: "Overig",
    name: /^kleurverloop_in_/,
    not: /persoon/,
  },
  // What the detector alone once proposed for these, with confidence: specks and patterns.
  {
    file: `${OPENCV}/data/building.jpg`,
    person: "a hotel block behind a lawn and shrubs",
    category: "Overig",
    name: /^gebouw/,
    not: /auto/,
  },
  {
    file: `${OPENCV}/data/home.jpg`,
    person: "an ornate building with towers under a blue sky, a few birds flying",
    category: ["Overig", "Vakantie"],
    not: /^(een|twee|drie|vier|vijf|zes|veel)_vogels/,
  },
  {
    file: `${MATE}/nature/LadyBird.jpg`,
    person: "a ladybird on a stem among blue forget-me-nots",
    category: "Natuur",
    not: /vogel/,
  },
  {
    file: `${SKIMAGE}/moon.png`,
    person: "the cratered surface of the moon",
    category: ["Natuur", "Overig"],
    not: /vlieger/,
  },
  { file: `${OPENCV}/data/smarties.png`, person: "coloured sweets on white", category: "Overig", not: /sinaasappel/ },
  { file: `${OPENCV}/data/board.jpg`, person: "a green circuit board with chips", category: "Overig", not: /klok/ },
  { file: `${SKIMAGE}/cell.png`, person: "a cell under a microscope (grey)", category: "Overig", not: /frisbee/ },
];

const prompt = (cats: string[]) =>
  `Kies de beste categorie uit deze lijst: [${cats.join(", ")}].\nBedenk een Nederlandse bestandsnaam.`;
const DEFAULTS = ["Familie", "Vakantie", "Natuur", "Feest", "Overig"];

const uploads = new Map<string, Uint8Array>();
async function upload(file: string): Promise<Uint8Array> {
  const have = uploads.get(file);
  if (have) return have;
  const out = await Deno.makeTempFile({ suffix: ".jpg" });
  await makeUpload(file, out);
  const bytes = await Deno.readFile(out);
  await Deno.remove(out);
  uploads.set(file, bytes);
  return bytes;
}

async function ask(r: Recogniser, file: string, cats = DEFAULTS): Promise<{ category: string; name: string }> {
  const a = await r.provider({
    image: await upload(file),
    imageBase64: "",
    mediaType: "image/jpeg",
    prompt: prompt(cats),
  });
  ok(a.ok, JSON.stringify(a));
  const m = /^Categorie: (.*) \| Naam: (.*)$/.exec(a.output);
  ok(m, a.output);
  return { category: m[1], name: m[2] };
}

const pool = { sanitizeOps: false, sanitizeResources: false };

Deno.test({ name: "photographs: people, animals, things and landscapes", ...pool }, async (t) => {
  const r = await startRecogniser({ maxWorkers: 2 });
  try {
    await t.step("each photo of the table", async () => {
      const got = await Promise.all(PHOTOS.map((p) => ask(r, p.file)));
      const wrong = PHOTOS.flatMap((p, i) => {
        const { category, name } = got[i];
        const right = [p.category].flat().includes(category) && (p.name?.test(name) ?? true) && !p.not?.test(name);
        return right ? [] : [
          `${p.file} (${p.person}): ${category} | ${name}, expected ${p.category} | ${p.name ?? ""} not ${p.not ?? ""}`,
        ];
      });
      eq(wrong, []);
    });

    await t.step("a user's own category that names the animal", async () => {
      const robin = await ask(r, `${OPENCV}/hfs/data/000.jpg`, [
        "Familie",
        "Vakantie",
        "Huisdieren",
        "Natuur",
        "Overig",
      ]);
      eq(robin.category, "Huisdieren");
    });

    await t.step("four requests at once are all answered by the recogniser within its bound", async () => {
      const four = PHOTOS.slice(0, 4);
      const start = performance.now();
      const answers = await Promise.all(four.map(async (p) => {
        const a = await ask(r, p.file);
        return { ...a, ms: performance.now() - start };
      }));
      for (const [i, a] of answers.entries()) {
        ok(a.ms < DEFAULT_TIMEOUT_MS, `${four[i].file} took ${Math.round(a.ms)} ms`);
        ok(four[i].name!.test(a.name), `${four[i].file}: ${a.name} (a colour answer means the bound ran out)`);
      }
    });

    await t.step("a photo larger than the program sends is looked at all the same", async () => {
      // Three times the footballer's size: 1644 × 1026, past the 1024 px the models are fed.
      const out = await Deno.makeTempFile({ suffix: ".jpg" });
      try {
        const made = await new Deno.Command("/usr/bin/convert", {
          args: [`${OPENCV}/data/messi5.jpg`, "-resize", "300%", "-quality", "90", out],
        }).output();
        ok(made.success, new TextDecoder().decode(made.stderr));
        const a = await r.provider({
          image: await Deno.readFile(out),
          imageBase64: "",
          mediaType: "image/jpeg",
          prompt: prompt(DEFAULTS),
        });
        ok(a.ok && /^Categorie: Familie \| Naam: persoon(_|$)/.test(a.output), JSON.stringify(a));
      } finally {
        await Deno.remove(out);
      }
    });

    await t.step("what is no readable picture is said to be so, not guessed at", async () => {
      const photo = await upload(`${OPENCV}/data/messi5.jpg`);
      const cases: [string, Uint8Array, string][] = [
        ["a text file named .jpg", new TextEncoder().encode("Boodschappen: melk, brood, kaas."), "image/jpeg"],
        ["a truncated JPEG", photo.slice(0, photo.length / 3), "image/jpeg"],
        ["a broken PNG", new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0]), "image/png"],
      ];
      for (const [what, image, mediaType] of cases) {
        const a = await r.provider({ image, imageBase64: "", mediaType, prompt: prompt(DEFAULTS) });
        eq(a, { ok: false, reason: "unreadable_image", error: "geen leesbare foto" }, what);
      }
    });

    await t.step("answers spend no tokens and carry a confidence", async () => {
      const a = await r.provider({
        image: await upload(`${OPENCV}/data/messi5.jpg`),
        imageBase64: "",
        mediaType: "image/jpeg",
        prompt: prompt(DEFAULTS),
      });
      ok(a.ok && a.tokens_used === 0 && a.confidence! > COLOUR_CONFIDENCE && a.confidence! <= 1, JSON.stringify(a));
    });
  } finally {
    r.close();
  }
});

Deno.test(
  { name: "a photo past the bound gets the colour answer, and the stuck worker is stopped", ...pool },
  async () => {
    const logs: string[] = [];
    const r = await startRecogniser({ maxWorkers: 1, timeoutMs: 1, log: (l) => logs.push(l) });
    try {
      const late = await r.provider({
        image: await upload(`${OPENCV}/data/messi5.jpg`),
        imageBase64: "",
        mediaType: "image/jpeg",
        prompt: prompt(DEFAULTS),
      });
      ok(late.ok && /_bij_|_in_het_/.test(late.output) && late.confidence === COLOUR_CONFIDENCE, JSON.stringify(late));
      ok(logs.some((l) => l.includes("no answer within")), logs.join("\n"));
      eq(r.workers(), 0);
    } finally {
      r.close();
    }
  },
);
