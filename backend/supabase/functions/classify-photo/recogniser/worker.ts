// One recogniser worker: its own copy of the models, one photo at a time.
// @ts-types="../jpeg-js.d.ts"
import jpeg from "npm:jpeg-js@^0.4.4";
import { colourStatsOfPixels } from "../offline.ts";
import { createDetector } from "./detector.ts";
import { featuresOf } from "./features.ts";
import { withinSide } from "./photo_size.ts";
import type { WorkerAnswer, WorkerJob } from "./pool.ts";

const self = globalThis as unknown as {
  postMessage(m: WorkerAnswer): void;
  onmessage: ((e: MessageEvent<WorkerJob>) => void) | null;
};

const isJpeg = (b: Uint8Array) => b.length > 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff;

try {
  const detector = await createDetector();
  self.onmessage = async (e) => {
    const { id, image } = e.data;
    let raw;
    try {
      if (!isJpeg(image)) throw new Error("not a JPEG");
      raw = jpeg.decode(image, {
        useTArray: true,
        formatAsRGBA: false,
        maxResolutionInMP: 40,
        maxMemoryUsageInMB: 256,
      });
      if (!(raw.width > 0 && raw.height > 0)) throw new Error("empty image");
    } catch {
      self.postMessage({ type: "undecodable", id });
      return;
    }
    try {
      const { data, width, height } = withinSide({ data: raw.data, width: raw.width, height: raw.height });
      const seen = await detector.detect(data, width, height);
      const features = featuresOf(data, width, height);
      self.postMessage({ type: "seen", id, seen, colour: colourStatsOfPixels(data), features });
    } catch (err) {
      self.postMessage({ type: "failed", id, error: (err as Error)?.message ?? String(err) });
    }
  };
  self.postMessage({ type: "ready" });
} catch (err) {
  self.postMessage({ type: "broken", error: (err as Error)?.message ?? String(err) });
}
