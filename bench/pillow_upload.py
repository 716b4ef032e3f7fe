#!/usr/bin/env python3
"""Pillow's straightforward upload pipeline, for comparison with bench_upload_image.

Open, convert to RGB, LANCZOS resize to at most 1024 px on the longer side (each side rounded to
nearest, ties to even), save as JPEG at quality 85 with optimised tables. Prints the same
key=value line as bench_upload_image.

    pillow_upload.py [--thumbnail] [--rounds R] FILE...

--thumbnail: Pillow's thumbnail() into 120 x 120 (which decodes JPEGs at a reduced DCT scale
first), saved as JPEG at quality 70.
"""
import io
import statistics
import sys
import time

from PIL import Image


def prepare(path):
    with Image.open(path) as im:
        im = im.convert("RGB")
        w, h = im.size
        longer = max(w, h)
        if longer > 1024:
            f = 1024 / longer
            im = im.resize((round(w * f), round(h * f)), Image.LANCZOS)
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=85, optimize=True)
        return buf.getvalue()


def thumbnail(path):
    with Image.open(path) as im:
        im.thumbnail((120, 120))
        im = im.convert("RGB")
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=70)
        return buf.getvalue()


def main(argv):
    rounds = 1
    make = prepare
    files = []
    i = 0
    while i < len(argv):
        if argv[i] == "--thumbnail":
            make = thumbnail
            i += 1
            continue
        if argv[i] == "--rounds":
            rounds = int(argv[i + 1])
            i += 2
            continue
        files.append(argv[i])
        i += 1
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    times, sizes = [], {}
    start = time.perf_counter()
    for _ in range(rounds):
        for f in files:
            t0 = time.perf_counter()
            data = make(f)
            times.append((time.perf_counter() - t0) * 1000)
            sizes[f] = len(data)
    wall = time.perf_counter() - start
    print("files={} rounds={} threads=1 median_ms={:.2f} min_ms={:.2f} max_ms={:.2f} wall_s={:.3f} "
          "per_photo_wall_ms={:.2f} mean_bytes={:.0f} failures=0".format(
              len(files), rounds, statistics.median(times), min(times), max(times), wall,
              wall * 1000 / len(times), statistics.mean(sizes.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
