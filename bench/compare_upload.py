#!/usr/bin/env python3
"""Upload images and thumbnails against Pillow and against libjpeg-turbo's own tools, in
interleaved rounds on the same photos; run through bench/compare-upload, which builds first.

Every round runs each contender once over a set, in an order that turns round by round, so a
change in the machine's load falls on all of them alike; each figure is the median over rounds
of the per-photo median, and each ratio the median of the rounds' own ratios.

  ours    bench_upload_image (in-process time per photo)
  pillow  pillow_upload.py (open, RGB, LANCZOS, save q85 optimised; thumbnail(): its own path)
  floor   djpeg at the DCT scale M/8 the program decodes at, to /dev/null, plus cjpeg -optimize
          -quality 85 of the program's own 1024 px result: decoding and encoding only, no
          resampling (two processes, so it also carries two process starts of about 1 ms)
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def timed(cmd, cpus):
    """(wall seconds, peak RSS in MB, stdout) of one process."""
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("compare-upload: failed: " + " ".join(cmd))
    return wall, usage.ru_maxrss / 1024, out


def field(line, key):
    for part in line.split():
        if part.startswith(key + "="):
            return float(part.split("=", 1)[1])
    raise KeyError(key)


def upload_size(w, h):
    longer = max(w, h)
    if longer <= 1024:
        return w, h
    f = 1024 / longer
    return round(w * f), round(h * f)  # ties to even, as the program


def thumb_size(w, h):
    if w <= 120 and h <= 120:
        return w, h
    if w >= h:
        return 120, max(1, round(h * 120 / w))
    return max(1, round(w * 120 / h)), 120


def dct_scale(w, h, target):
    """The smallest M/8 whose decoded size (rounded up, as libjpeg does) covers the target."""
    tw, th = target
    for m in range(1, 9):
        if -(-w * m // 8) >= tw and -(-h * m // 8) >= th:
            return m
    return 8


# ---- photo sets ----

def real_photos():
    """Every distinct wallpaper photo of plasma-workspace-wallpapers larger than 1024 px."""
    seen, out = set(), []
    for f in sorted(glob.glob("/usr/share/wallpapers/*/contents/images*/*.jpg")):
        real = os.path.realpath(f)
        if real in seen:
            continue
        seen.add(real)
        with Image.open(real) as im:
            if max(im.size) > 1024:
                out.append(real)
    if not out:
        sys.exit("compare-upload: no wallpaper photos (scripts/setup installs "
                 "plasma-workspace-wallpapers)")
    return out


def is_progressive(path):
    with Image.open(path) as im:
        return bool(im.info.get("progressive") or im.info.get("progression"))


def is_grey(path):
    with Image.open(path) as im:
        return im.mode == "L"


def derived_sets(real, out):
    """Grey and progressive photos made from the real ones, and 24 MP progressive ones."""
    os.makedirs(out, exist_ok=True)
    colour_baseline = [f for f in real if not is_grey(f) and not is_progressive(f)]
    grey, prog, p24 = [], [], []
    for i, f in enumerate(colour_baseline[:4]):
        g = os.path.join(out, f"grey_{i}.jpg")
        if not os.path.exists(g):
            djpeg = subprocess.Popen(["djpeg", "-grayscale", f], stdout=subprocess.PIPE)
            with open(g + ".tmp", "wb") as dest:
                sh(["cjpeg", "-grayscale", "-quality", "90"], stdin=djpeg.stdout, stdout=dest)
            djpeg.wait()
            os.rename(g + ".tmp", g)
        grey.append(g)
        p = os.path.join(out, f"progressive_{i}.jpg")
        if not os.path.exists(p):
            sh(["jpegtran", "-progressive", "-copy", "none", "-outfile", p + ".tmp", f])
            os.rename(p + ".tmp", p)
        prog.append(p)
    large = [f for f in real if Image.open(f).size[0] >= 5000][:4]
    for i, f in enumerate(large):
        p = os.path.join(out, f"p24_{i}.jpg")
        if not os.path.exists(p):
            # 4:2:0 as cameras write it; the 24 MP photo a phone or camera makes.
            sh(["convert", f, "-resize", "6000x4000!", "-sampling-factor", "2x2", "-quality", "92",
                "-interlace", "JPEG", p + ".tmp.jpg"])
            os.rename(p + ".tmp.jpg", p)
        p24.append(p)
    return grey, prog, p24


def synthetic_sets(out):
    """Plasma fractal with noise: busy for the encoder, unlike any photo."""
    os.makedirs(out, exist_ok=True)
    todo = [(f"j12_{i}.jpg", "4000x3000", i, ["-quality", "92"]) for i in range(8)]
    todo += [(f"j24_{i}.jpg", "6000x4000", 100 + i, ["-quality", "92"]) for i in range(4)]
    todo += [(f"p12_{i}.png", "4000x3000", 200 + i, []) for i in range(4)]
    todo += [(f"w12_{i}.webp", "4000x3000", 300 + i, ["-quality", "90"]) for i in range(4)]
    procs = []
    for name, size, seed, opts in todo:
        dest = os.path.join(out, name)
        if os.path.exists(dest):
            continue
        ext = name.rsplit(".", 1)[1]
        procs.append(subprocess.Popen(
            f"convert -limit thread 1 -seed {seed} -size {size} plasma:fractal -attenuate 0.25 "
            f"+noise Gaussian {' '.join(opts)} {dest}.tmp.{ext} && mv {dest}.tmp.{ext} {dest}",
            shell=True))
        if len(procs) >= 4:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    pick = lambda prefix: sorted(glob.glob(os.path.join(out, prefix + "_*")))
    return {"synth_jpeg12": pick("j12"), "synth_jpeg24": pick("j24"), "synth_png12": pick("p12"),
            "synth_webp12": pick("w12")}


# ---- measurements ----

def interleaved(contenders, rounds):
    """{name: [one value per round]}; contenders: [(name, fn)], fn() -> value."""
    results = {name: [] for name, _ in contenders}
    for r in range(rounds):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        if r % 2:
            order = order[::-1]
        for name, fn in order:
            results[name].append(fn())
    return results


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every process")
    ap.add_argument("--skip-synthetic", action="store_true")
    args = ap.parse_args()
    ours_bin = os.path.join(args.build, "bench", "bench_upload_image")
    startup_bin = os.path.join(args.build, "bench", "bench_codec_startup")
    py = "/usr/bin/python3"
    pillow = os.path.join(HERE, "pillow_upload.py")
    out = os.path.join(HERE, "out")
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    load_start = os.getloadavg()

    real = real_photos()
    grey, prog, p24 = derived_sets(real, os.path.join(out, "real"))
    sets = {
        "real": real,
        "real_grey": grey + [f for f in real if is_grey(f)],
        "real_progressive": prog + [f for f in real if is_progressive(f)],
    }
    sets["real_all"] = sorted(set(real + grey + prog))
    if not args.skip_synthetic:
        sets.update(synthetic_sets(os.path.join(out, "set")))

    print(f"== {os.cpu_count()} cores, load average at start {load_start[0]:.1f}; "
          f"{args.rounds} interleaved rounds" + (f"; pinned to CPUs {args.cpus}" if args.cpus else ""))
    for name, files in sets.items():
        print(f"   {name}: {len(files)} photos")

    rows = []
    for name, files in sets.items():
        dest = os.path.join(work, name)
        os.makedirs(dest, exist_ok=True)
        # The program's own results once, for the floor's encoding half.
        timed([ours_bin, "--out", dest] + files, "")
        jpeg = all(f.endswith(".jpg") for f in files)
        floor_jobs = []
        if jpeg:
            for f in files:
                stem = os.path.splitext(os.path.basename(f))[0]
                ppm = os.path.join(dest, stem + ".ppm")
                if not os.path.exists(ppm):
                    sh(["djpeg", "-outfile", ppm, os.path.join(dest, stem + ".jpg")])
                with Image.open(f) as im:
                    m = dct_scale(*im.size, upload_size(*im.size))
                floor_jobs.append((f, m, ppm))

        def ours():
            return field(timed([ours_bin] + files, args.cpus)[2], "median_ms")

        def pil():
            return field(timed([py, pillow] + files, args.cpus)[2], "median_ms")

        def floor():
            per = []
            for f, m, ppm in floor_jobs:
                d = timed(["djpeg", "-scale", f"{m}/8", "-outfile", "/dev/null", f], args.cpus)[0]
                c = timed(["cjpeg", "-optimize", "-quality", "85", "-outfile", "/dev/null", ppm],
                          args.cpus)[0]
                per.append((d + c) * 1000)
            return statistics.median(per)

        contenders = [("ours", ours), ("pillow", pil)] + ([("floor", floor)] if jpeg else [])
        r = interleaved(contenders, args.rounds)
        row = {"set": name, "ours": statistics.median(r["ours"]),
               "pillow": statistics.median(r["pillow"]),
               "pillow/ours": median_ratio(r["pillow"], r["ours"])}
        if jpeg:
            row["floor"] = statistics.median(r["floor"])
            row["ours/floor"] = median_ratio(r["ours"], r["floor"])
        rows.append(row)

    print("\nUpload image, per-photo medians (ms)")
    print(f"{'set':18} {'ours':>8} {'pillow':>8} {'floor':>8} {'pillow/ours':>12} {'ours/floor':>11}")
    for row in rows:
        fl = f"{row['floor']:8.1f}" if "floor" in row else f"{'-':>8}"
        of = f"{row['ours/floor']:11.2f}" if "ours/floor" in row else f"{'-':>11}"
        print(f"{row['set']:18} {row['ours']:8.1f} {row['pillow']:8.1f} {fl} "
              f"{row['pillow/ours']:12.2f} {of}")

    # Thumbnails.
    print("\nThumbnails 120 x 120, per-photo medians (ms)")
    thumb_sets = {"real": real}
    if "synth_jpeg12" in sets:
        thumb_sets["synth_jpeg12"] = sets["synth_jpeg12"]
    for name, files in thumb_sets.items():
        scales = []
        for f in files:
            with Image.open(f) as im:
                scales.append(dct_scale(*im.size, thumb_size(*im.size)))
        r = interleaved([
            ("ours", lambda: field(timed([ours_bin, "--thumbnail"] + files, args.cpus)[2],
                                   "median_ms")),
            ("pillow", lambda: field(timed([py, pillow, "--thumbnail"] + files, args.cpus)[2],
                                     "median_ms")),
            ("djpeg", lambda: statistics.median(
                timed(["djpeg", "-scale", f"{m}/8", "-outfile", "/dev/null", f], args.cpus)[0] * 1000
                for f, m in zip(files, scales))),
        ], args.rounds)
        print(f"{name:18} ours {statistics.median(r['ours']):6.1f}  pillow thumbnail() "
              f"{statistics.median(r['pillow']):6.1f}  djpeg -scale M/8 {statistics.median(r['djpeg']):6.1f}"
              f"  pillow/ours {median_ratio(r['pillow'], r['ours']):.2f}")

    # Peak memory.
    print("\nPeak RSS (MB)")
    mem = {}
    big444 = [f for f in real if is_progressive(f) and Image.open(f).size[0] >= 5000]
    for label, cmd in [
        ("ours, 4 workers, 24 MP progressive 4:2:0", [ours_bin, "--threads", "4"] + p24),
        ("ours, 1 worker, 24 MP progressive 4:2:0", [ours_bin] + p24),
        ("pillow, 24 MP progressive 4:2:0", [py, pillow] + p24),
        ("ours, 4 workers, 14.7 MP progressive 4:4:4 (x2 each)",
         [ours_bin, "--threads", "4"] + big444 * 2),
    ]:
        rss = [timed(cmd, args.cpus)[1] for _ in range(3)]
        mem[label] = max(rss)
        print(f"   {label}: {max(rss):.0f}")

    # Start-up of the codec, with and without libvips' optional modules.
    r = interleaved([
        ("ours", lambda: timed([startup_bin], args.cpus)[:2]),
        ("all", lambda: timed([startup_bin, "--all-modules"], args.cpus)[:2]),
    ], max(args.rounds * 4, 20))
    start_ours = statistics.median(w for w, _ in r["ours"]) * 1000
    start_all = statistics.median(w for w, _ in r["all"]) * 1000
    rss_ours = statistics.median(m for _, m in r["ours"])
    rss_all = statistics.median(m for _, m in r["all"])
    print(f"\nCodec start-up (process start to ready): {start_ours:.1f} ms, {rss_ours:.1f} MB "
          f"without the optional modules; {start_all:.1f} ms, {rss_all:.1f} MB with them")

    load_end = os.getloadavg()
    print(f"\nload average at end {load_end[0]:.1f} (1 min), {load_end[1]:.1f} (5 min)")
    print("\nTargets")

    def check(text, ok):
        print(("  met     " if ok else "  MISSED  ") + text)

    by = {row["set"]: row for row in rows}
    for name in ("real", "real_grey", "real_progressive", "real_all"):
        check(f"{name}: ours within 1.3x of the floor ({by[name]['ours/floor']:.2f})",
              by[name]["ours/floor"] <= 1.3)
    check(f"4 workers on 24 MP progressive photos under 150 MB "
          f"({mem['ours, 4 workers, 24 MP progressive 4:2:0']:.0f})",
          mem["ours, 4 workers, 24 MP progressive 4:2:0"] < 150)


if __name__ == "__main__":
    main()
