import { deepStrictEqual as eq, equal } from "node:assert/strict";
import { type Pixels, withinSide } from "./photo_size.ts";

const photo = (width: number, height: number, at: (x: number, y: number) => number[]): Pixels => ({
  data: Uint8Array.from({ length: width * height * 3 }, (_, i) => {
    const p = Math.floor(i / 3);
    return at(p % width, Math.floor(p / width))[i % 3];
  }),
  width,
  height,
});

Deno.test("a photo within the side is passed on as it is, a larger one averaged down to fit", () => {
  const fits = photo(4, 3, () => [1, 2, 3]);
  equal(withinSide(fits, 4), fits);
  // 4 × 2 at side 2: each output pixel the mean of a 2 × 2 block.
  const two = photo(4, 2, (x, y) => [x * 10, y * 100, 255]);
  eq(withinSide(two, 2), { data: Uint8Array.of(5, 50, 255, 25, 50, 255), width: 2, height: 1 });
  // 5 × 3 at side 2 (factor 3): the last column, past the whole blocks, is left out.
  const five = photo(5, 3, (x) => [x, 0, 0]);
  eq(withinSide(five, 2), { data: Uint8Array.of(1, 0, 0), width: 1, height: 1 });
  // Thinner than a block: the rows there are averaged, and the photo keeps one row.
  const thin = photo(3000, 2, (x, y) => [y * 200, x % 3, 0]);
  const t = withinSide(thin, 1024);
  eq([t.width, t.height], [1000, 1]);
  eq([...t.data.subarray(0, 3)], [100, 1, 0]);
});
