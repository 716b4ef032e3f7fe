// How often the offline recogniser proposes what a person would accept, on the labelled photos of
// bench/recogniser_labels.json: category (default list, and the list with a food category) and a
// right word in the name, per kind, with the goals; and, with --distinct, how many names a varied
// set of package images shares so often that the program must stamp the time on them.
// bench/recogniser_labelled.sh runs it.
//   deno run -A bench/recogniser_labelled.ts [--verbose] [--distinct] [--workers N]
import { makeUpload } from "../backend/supabase/functions/classify-photo/recogniser/package_photos.ts";
import { type Recogniser, startRecogniser } from "../backend/supabase/functions/classify-photo/recogniser/pool.ts";

interface Labelled {
  kind: string;
  file: string;
  sees: string;
  categories: string[];
  food?: string[];
  words: string[];
  wrong?: string[];
}

interface Answer {
  category: string;
  name: string;
  confidence?: number;
  failed?: string;
}

const here = new URL("..", import.meta.url).pathname;
const args = [...Deno.args];
const verbose = args.includes("--verbose");
const distinct = args.includes("--distinct");
const wi = args.indexOf("--workers");
const workers = wi >= 0 ? Number(args[wi + 1]) : 4;
const labels = JSON.parse(await Deno.readTextFile(`${here}bench/recogniser_labels.json`)) as {
  defaults: string[];
  withFood: string[];
  photos: Labelled[];
};
const uploadDir = `${here}bench/out/recogniser-uploads`;
await Deno.mkdir(uploadDir, { recursive: true });

async function upload(file: string): Promise<Uint8Array> {
  const key = file.replace(/^\/usr\/(share|lib)\//, "").replace(/[^A-Za-z0-9.]+/g, "_");
  const out = `${uploadDir}/${key}.jpg`;
  try {
    return await Deno.readFile(out);
  } catch { /* made below */ }
  await makeUpload(file, `${out}.tmp.jpg`);
  await Deno.rename(`${out}.tmp.jpg`, out);
  return await Deno.readFile(out);
}

const prompt = (cats: string[]) =>
  `Kies de beste categorie uit deze lijst: [${cats.join(", ")}].\nBedenk een Nederlandse bestandsnaam.`;

async function ask(r: Recogniser, image: Uint8Array, cats: string[]): Promise<Answer> {
  const a = await r.provider({ image, imageBase64: "", mediaType: "image/jpeg", prompt: prompt(cats) });
  if (!a.ok) return { category: "", name: "", failed: a.reason };
  const m = /^Categorie: (.*) \| Naam: (.*)$/.exec(a.output);
  if (!m) return { category: "", name: "", failed: a.output };
  const confidence = (a as { confidence?: number }).confidence;
  return { category: m[1], name: m[2], confidence };
}

// A right word is a word of the name, or part of a longer one ("bloem" in "bloemen").
function holdsWord(name: string, words: string[]): boolean {
  const tokens = name.split("_");
  return words.some((w) => tokens.some((t) => t === w || (w.length >= 4 && t.includes(w))));
}

function isWrong(name: string, wrong: string[] = []): string | undefined {
  return wrong.find((w) => new RegExp(w.startsWith("^") ? w : `(^|_)${w}`).test(name));
}

const PERSON_WORDS = ["persoon", "personen", "kind", "kinderen", "mens", "mensen", "groep", "baby", "volwassene"];
const isPerson = (a: Answer) => a.category === "Familie" || holdsWord(a.name, PERSON_WORDS);

async function inPool<T, R>(items: T[], lanes: number, f: (t: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: lanes }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await f(items[i]);
    }
  }));
  return out;
}

const pct = (a: number, n: number) => (n === 0 ? "   -" : `${Math.round((100 * a) / n)}%`.padStart(4));

async function labelled(r: Recogniser) {
  const results = await inPool(labels.photos, workers, async (p) => {
    const image = await upload(p.file);
    return { p, plain: await ask(r, image, labels.defaults), food: await ask(r, image, labels.withFood) };
  });
  const kinds = [...new Set(labels.photos.map((p) => p.kind))];
  console.log("kind         photos  category  food list  name word  wrong names");
  const total = { n: 0, cat: 0, food: 0, word: 0 };
  const wrongs: string[] = [];
  const bands = new Map<number, { n: number; right: number }>();
  for (const kind of kinds) {
    const rows = results.filter((x) => x.p.kind === kind);
    let cat = 0, food = 0, word = 0, wrong = 0;
    for (const { p, plain, food: f } of rows) {
      const c = p.categories.includes(plain.category);
      const fc = (p.food ?? p.categories).includes(f.category);
      const w = holdsWord(plain.name, p.words);
      const bad = isWrong(plain.name, p.wrong);
      cat += c ? 1 : 0;
      food += fc ? 1 : 0;
      word += w ? 1 : 0;
      if (bad) {
        wrong++;
        wrongs.push(`${p.file}: ${plain.name}`);
      }
      if (plain.confidence !== undefined) {
        const band = Math.min(4, Math.floor(plain.confidence * 5));
        const b = bands.get(band) ?? { n: 0, right: 0 };
        b.n++;
        b.right += c && (w || p.kind === "abstract") ? 1 : 0;
        bands.set(band, b);
      }
      if (verbose) {
        const mark = `${c ? "+" : "-"}${fc ? "+" : "-"}${w ? "+" : "-"}${bad ? "!" : " "}`;
        const conf = plain.confidence === undefined ? "" : ` ${plain.confidence.toFixed(2)}`;
        console.log(
          `  ${mark} ${plain.category}/${f.category} | ${plain.name || plain.failed}${conf}  (${p.sees}; ${
            p.file.split("/").slice(-2).join("/")
          })`,
        );
      }
    }
    if (kind !== "abstract") {
      total.n += rows.length;
      total.cat += cat;
      total.food += food;
      total.word += word;
    }
    console.log(
      `${kind.padEnd(12)} ${String(rows.length).padStart(6)}  ${pct(cat, rows.length)}      ${
        pct(food, rows.length)
      }       ${pct(word, rows.length)}       ${wrong}`,
    );
  }
  console.log(
    `${"photographs".padEnd(12)} ${String(total.n).padStart(6)}  ${pct(total.cat, total.n)}      ${
      pct(total.food, total.n)
    }       ${pct(total.word, total.n)}       ${wrongs.length}`,
  );
  const abstracts = results.filter((x) => x.p.kind === "abstract");
  const overig = abstracts.filter((x) => x.plain.category === "Overig").length;
  const people = abstracts.filter((x) => isPerson(x.plain)).length;
  for (const w of wrongs) console.log(`wrong name: ${w}`);
  if (bands.size > 0) {
    console.log("confidence  photos  right (category and, but for abstracts, a name word)");
    for (const [band, b] of [...bands].sort((x, y) => x[0] - y[0])) {
      console.log(
        `${(band / 5).toFixed(1)}–${((band + 1) / 5).toFixed(1)}    ${String(b.n).padStart(6)}  ${pct(b.right, b.n)}`,
      );
    }
  }
  const ok = (b: boolean) => (b ? "met" : "MISSED");
  const catShare = total.cat / total.n, wordShare = total.word / total.n, overigShare = overig / abstracts.length;
  console.log(
    `goals: category ${pct(total.cat, total.n).trim()} of ≥85% ${ok(catShare >= 0.85)}; name word ${
      pct(total.word, total.n).trim()
    } of ≥40% ${ok(wordShare >= 0.4)}; abstracts to Overig ${overig}/${abstracts.length} of ≥50% ${
      ok(overigShare >= 0.5)
    }, ${people} named or filed as people ${ok(people === 0)}; ${wrongs.length} wrong names ${ok(wrongs.length === 0)}`,
  );
}

// Every image of the photo packages that is not a mask, a calibration series or a thumbnail.
async function packageImages(): Promise<string[]> {
  const out: string[] = [];
  const dirs = [
    "/usr/share/doc/opencv-doc/examples",
    "/usr/share/doc/opencv-doc/opencv4/html",
    "/usr/lib/python3/dist-packages/skimage/data",
    "/usr/share/backgrounds/mate",
    "/usr/share/wallpapers",
    "/usr/share/matplotlib/mpl-data/sample_data",
  ];
  const skip =
    /mask|(left|right)\d+\.|screenshot|_GRAY|_RGB|palette|foo3x5|checker|block\.|chessboard|\/shape_sample\//i;
  async function walk(dir: string) {
    for await (const e of Deno.readDir(dir)) {
      const path = `${dir}/${e.name}`;
      if (e.isDirectory) await walk(path);
      else if (e.isFile && /\.(jpe?g|png)$/i.test(e.name) && !skip.test(path)) {
        const size = (await Deno.stat(path)).size;
        // Diagrams and icons of the HTML documentation are small files; photographs are not.
        if (size >= 30_000 && !out.some((o) => o.replace(/\d+x\d+/, "") === path.replace(/\d+x\d+/, ""))) {
          out.push(path);
        }
      }
    }
  }
  for (const d of dirs) await walk(d);
  return out.sort();
}

async function distinctNames(r: Recogniser) {
  const files = await packageImages();
  const answers = await inPool(files, workers, async (f) => ask(r, await upload(f), labels.defaults));
  const count = new Map<string, number>();
  for (const a of answers) if (!a.failed) count.set(a.name, (count.get(a.name) ?? 0) + 1);
  // The plain name and the numbers 1 to 5: the seventh photo of a name gets the time.
  const stamped = [...count.values()].reduce((s, n) => s + Math.max(0, n - 6), 0);
  const named = answers.filter((a) => !a.failed).length;
  console.log(
    `distinct names: ${files.length} package images, ${named} named, ${count.size} different names; ${
      [...count.values()].filter((n) => n > 6).length
    } names given 7 times or more; ${stamped} photos (${pct(stamped, named).trim()}) would get the time stamped`,
  );
  const top = [...count].sort((a, b) => b[1] - a[1]).slice(0, verbose ? 25 : 8);
  console.log(`most given: ${top.map(([n, c]) => `${n} ×${c}`).join(", ")}`);
}

const recogniser = await startRecogniser({ maxWorkers: workers });
try {
  await labelled(recogniser);
  if (distinct) await distinctNames(recogniser);
} finally {
  recogniser.close();
}
