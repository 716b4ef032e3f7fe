import { deepStrictEqual as eq } from "node:assert/strict";
import { poolSize, WORKER_BYTES } from "./pool.ts";

Deno.test("the pool is sized by cores and free memory, one or two workers", () => {
  const GiB = 1024 ** 3;
  const cases: [number, number, number][] = [
    [1, 16 * GiB, 1],
    [2, 16 * GiB, 2],
    [15, 16 * GiB, 2],
    [8, 512 * 1024 * 1024 + 2 * WORKER_BYTES, 2], // memory for two exactly
    [8, 512 * 1024 * 1024 + 2 * WORKER_BYTES - 1, 1], // one byte less: one
    [8, 100 * 1024 * 1024, 1], // too little for any: still one
  ];
  for (const [cores, bytes, want] of cases) eq(poolSize(cores, bytes), want, `${cores} cores, ${bytes} bytes`);
});
