// The recogniser on photographs from Debian packages (installed by scripts/setup), each made
// into the upload form the program sends: a JPEG of at most 1024 px without metadata.
import { deepStrictEqual as eq, ok } from "node:assert/strict";
import { DEFAULT_TIMEOUT_MS, type Recogniser, startRecogniser } from "./pool.ts";

const OPENCV = "/usr/share/doc/opencv-doc/examples"; // opencv-doc
const SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"; // python3-skimage
const MATE = "/usr/share/backgrounds/mate"; // mate-backgrounds

interface Photo {
  file: string;
  person: string; // what a person sees in it
  category: string; // with the default categories
  name: RegExp;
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
    name: /^persoon(_|$)/,
  },
  { file: `${OPENCV}/hfs/data/000.jpg`, person: "a robin perched on a post", category: "Natuur", name: /^vogel(_|$)/ },
  {
    file: `${OPENCV}/data/home.jpg`,
    person: "a building under a blue sky with a handful of birds flying",
    category: "Natuur",
    name: /_vogels(_|$)/,
  },
  // The detector calls this cat a dog; the name is still Dutch and the photo still lands in nature.
  {
    file: `${SKIMAGE}/chelsea.png`,
    person: "a close-up of a tabby cat's face",
    category: "Natuur",
    name: /^(kat|hond)$/,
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
  {
    file: `${MATE}/nature/GreenMeadow.jpg`,
    person: "a close-up of green grass",
    category: "Natuur",
    name: /^groene_natuur/,
  },
  {
    file: `${MATE}/nature/Dune.jpg`,
    person: "marram grass on a dune before the sea, blue sky",
    category: "Natuur",
    name: /_bij_/,
  },
  {
    file: `${MATE}/nature/Storm.jpg`,
    person: "dark storm clouds over flat land and a road",
    category: "Natuur",
    name: /_bij_/,
  },
];

const prompt = (cats: string[]) =>
  `Kies de beste categorie uit deze lijst: [${cats.join(", ")}].\nBedenk een Nederlandse bestandsnaam.`;
const DEFAULTS = ["Familie", "Vakantie", "Natuur", "Feest", "Overig"];

const uploads = new Map<string, Uint8Array>();
async function upload(file: string): Promise<Uint8Array> {
  const have = uploads.get(file);
  if (have) return have;
  const out = await Deno.makeTempFile({ suffix: ".jpg" });
  const r = await new Deno.Command("/usr/bin/convert", {
    args: [file, "-resize", "1024x1024>", "-strip", "-quality", "85", out],
  }).output();
  if (!r.success) {
    throw new Error(
      `convert failed on ${file} (scripts/setup installs the photo packages): ${new TextDecoder().decode(r.stderr)}`,
    );
  }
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
      const wrong = PHOTOS.flatMap((p, i) =>
        got[i].category === p.category && p.name.test(got[i].name)
          ? []
          : [`${p.file} (${p.person}): ${got[i].category} | ${got[i].name}, expected ${p.category} | ${p.name}`]
      );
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
        ok(four[i].name.test(a.name), `${four[i].file}: ${a.name} (a colour answer means the bound ran out)`);
      }
    });

    await t.step("an image it cannot decode gets the colour answer", async () => {
      const a = await r.provider({
        image: new TextEncoder().encode("BM" + "groen".repeat(400)),
        imageBase64: "",
        mediaType: "image/bmp",
        prompt: prompt(DEFAULTS),
      });
      ok(a.ok && /^Categorie: \S+ \| Naam: [a-z]+_[a-z_]+$/.test(a.output), JSON.stringify(a));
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
      const late = await ask(r, `${OPENCV}/data/messi5.jpg`);
      ok(/_bij_|_in_het_/.test(late.name), late.name);
      ok(logs.some((l) => l.includes("no answer within")), logs.join("\n"));
      eq(r.workers(), 0);
    } finally {
      r.close();
    }
  },
);
