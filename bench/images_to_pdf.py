#!/usr/bin/env python3
"""Images to PDF through folvane's route beside img2pdf, on the same files.

  bench/images_to_pdf.py [path/to/folvane]

Inputs: 50 JPEGs (photo-like plasma pictures from ImageMagick, 0.5 to 12
megapixels, colour, grey, CMYK, progressive, turned by EXIF) and 20 PNGs of
the kinds img2pdf takes (RGB, grey, palette, 1-bit, 16-bit, interlaced).
Prints: median wall time of each over interleaved runs (folvane's time
includes the upload and publishing), output sizes, whether every JPEG's
bytes came through unchanged, peak memory, and what each does with a 16-bit
PNG with alpha.
"""

import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import Server, multipart, scratch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from PIL import Image  # noqa: E402

from imagegen import RGBA, png  # noqa: E402

ROUNDS = 5


def plasma(root, n, width, height):
    path = os.path.join(root, "plasma%d.png" % n)
    subprocess.run(["convert", "-seed", str(n + 1), "-size", "%dx%d" % (width, height), "plasma:fractal",
                    "-blur", "0x1", path], check=True)
    return Image.open(path).convert("RGB")


def save(image, path, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    with open(path, "wb") as f:
        f.write(out.getvalue())
    return path


def make_inputs(root):
    sizes = [(800, 600), (1600, 1200), (2400, 1600), (3000, 2000), (4000, 3000)]
    bases = [plasma(root, n, *sizes[n % len(sizes)]) for n in range(10)]
    jpegs, pngs = [], []
    for n in range(50):
        image = bases[n % 10]
        kind = n % 5
        path = os.path.join(root, "photo%02d.jpg" % n)
        if kind == 1:
            image = image.convert("L")
        elif kind == 2:
            image = image.convert("CMYK")
        options = {"quality": 70 + n % 25}
        if kind == 3:
            options["progressive"] = True
        if kind == 4:
            exif = Image.Exif()
            exif[0x0112] = 6
            options["exif"] = exif.tobytes()
        jpegs.append(save(image, path, "JPEG", **options))
    for n in range(20):
        image = bases[n % 10]
        if n >= 10:
            image = image.resize((image.width // 2, image.height // 2))
        kind = n % 6
        path = os.path.join(root, "shot%02d.png" % n)
        if kind == 0:
            save(image, path, "PNG")
        elif kind == 1:
            save(image.convert("L"), path, "PNG")
        elif kind == 2:
            save(image.quantize(64), path, "PNG")
        elif kind == 3:
            save(image.convert("1"), path, "PNG")
        elif kind == 4:
            save(image, path, "PNG")
            subprocess.run(["convert", path, "-interlace", "PNG", "PNG24:" + path], check=True)
        else:
            # 16-bit RGB, written by ImageMagick from an 8-bit picture.
            save(image, path, "PNG")
            subprocess.run(["convert", path, "-depth", "16", "PNG48:" + path], check=True)
        pngs.append(path)
    return jpegs, pngs


def sixteen_bit_alpha(root):
    width, height = 300, 200
    pixels = [[(x * 218, y * 327, (x + y) * 130, (x * y) % 65536) for x in range(width)] for y in range(height)]
    path = os.path.join(root, "alpha16.png")
    with open(path, "wb") as f:
        f.write(png(pixels, RGBA, 16))
    return path


def run_img2pdf(files, output):
    """(seconds, peak RSS in KiB, exit status, standard error)."""
    start = time.perf_counter()
    proc = subprocess.Popen(["img2pdf", "-o", output] + files, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    return time.perf_counter() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status), err.decode()


def post_files(server, files, out_dir):
    parts = []
    for path in files:
        with open(path, "rb") as f:
            parts.append(("files", os.path.basename(path), f.read()))
    body, content_type = multipart(parts, [("outDir", out_dir)])
    return server.post("/api/images-to-pdf", body, content_type)


def jpegs_unchanged(pdf, jpegs, root):
    folder = tempfile.mkdtemp(dir=root)
    # The JPEGs fill the first pages; the PNG pages would only be re-encoded.
    subprocess.run(["pdfimages", "-all", "-l", str(len(jpegs)), pdf, os.path.join(folder, "x")], check=True)
    extracted = sorted(p for p in os.listdir(folder) if p.endswith(".jpg"))
    same = 0
    for name, source in zip(extracted, jpegs):
        with open(os.path.join(folder, name), "rb") as a, open(source, "rb") as b:
            same += a.read() == b.read()
    shutil.rmtree(folder)
    return same


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/folvane")
    root = scratch()
    try:
        jpegs, pngs = make_inputs(root)
        files = jpegs + pngs
        total = sum(os.path.getsize(p) for p in files)
        print("inputs: %d JPEGs and %d PNGs, %.1f MB" % (len(jpegs), len(pngs), total / 1e6))

        server = Server(binary, os.path.join(root, "server"))
        out_dir = os.path.join(root, "ours")
        os.makedirs(out_dir)
        theirs_pdf = os.path.join(root, "img2pdf.pdf")
        ours_times, theirs_times, theirs_rss = [], [], []
        for _ in range(ROUNDS):
            for name in os.listdir(out_dir):
                os.remove(os.path.join(out_dir, name))
            ours_times.append(post_files(server, files, out_dir))
            seconds, rss, status, err = run_img2pdf(files, theirs_pdf)
            if status != 0:
                raise SystemExit("img2pdf failed: " + err)
            theirs_times.append(seconds)
            theirs_rss.append(rss)
        ours_pdf = os.path.join(out_dir, os.listdir(out_dir)[0])
        ours_rss = server.peak_rss_kib()
        ratios = [a / b for a, b in zip(ours_times, theirs_times)]
        print("time (median of %d, interleaved): folvane %.3f s, img2pdf %.3f s, ratio %.2f (goal <= 0.50)"
              % (ROUNDS, statistics.median(ours_times), statistics.median(theirs_times), statistics.median(ratios)))
        ours_size, theirs_size = os.path.getsize(ours_pdf), os.path.getsize(theirs_pdf)
        print("output size: folvane %d bytes, img2pdf %d bytes (%+d bytes, %+.3f%%)"
              % (ours_size, theirs_size, ours_size - theirs_size, 100.0 * (ours_size - theirs_size) / theirs_size))
        print("JPEG bytes unchanged: folvane %d of %d, img2pdf %d of %d"
              % (jpegs_unchanged(ours_pdf, jpegs, root), len(jpegs), jpegs_unchanged(theirs_pdf, jpegs, root),
                 len(jpegs)))
        print("peak memory: folvane server %.1f MiB (whole process, all runs), img2pdf %.1f MiB (largest run)"
              % (ours_rss / 1024, max(theirs_rss) / 1024))

        alpha = sixteen_bit_alpha(root)
        _, _, status, err = run_img2pdf([alpha], os.path.join(root, "alpha-img2pdf.pdf"))
        theirs = "accepted" if status == 0 else "refused (%s)" % err.strip().splitlines()[-1]
        try:
            post_files(server, [alpha], out_dir)
            ours = "accepted"
        except SystemExit as refusal:
            ours = "refused (%s)" % refusal
        print("16-bit PNG with alpha: folvane %s; img2pdf %s" % (ours, theirs))
        server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
