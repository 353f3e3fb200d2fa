#!/usr/bin/env python3
"""Split, Rotate and Compress through folvane's routes beside the
command-line tools people use, on the same files.

  bench/tools.py [path/to/folvane]

Split and Rotate: a 1000-page PDF, beside qpdf --split-pages=10 and
qpdf --rotate=+90. Compress: the three files of compress_fixtures.py, beside
qpdf (object streams, recompressed Flate at level 9, unreferenced resources
removed) and mutool clean -ggggz.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

from common import Server, make_pdf, multipart, scratch, timed


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/folvane")
    root = scratch()
    try:
        source = os.path.join(root, "book.pdf")
        data = make_pdf(source, pages=1000, label="Book page", outline=True)
        print("input: 1000 pages, %d bytes" % len(data))
        parts = os.path.join(root, "parts")
        os.mkdir(parts)
        qpdf_split = timed(["qpdf", "--split-pages=10", source, os.path.join(parts, "out-%d.pdf")], runs=5)
        qpdf_rotate = timed(["qpdf", "--rotate=+90", source, os.path.join(root, "rotated.pdf")], runs=5)

        server = Server(binary, os.path.join(root, "server"))
        split_body = multipart([("files", "book.pdf", data)], [("mode", "every"), ("span", "10")])
        rotate_body = multipart([("files", "book.pdf", data)], [("degrees", "90")])
        split_times = [server.post("/api/split", *split_body) for _ in range(5)]
        rotate_times = [server.post("/api/rotate", *rotate_body) for _ in range(5)]
        server.stop()
        ours_split = statistics.median(split_times)
        ours_rotate = statistics.median(rotate_times)
        print("split every 10 pages: qpdf %.3f s, folvane %.3f s (%.2fx)"
              % (qpdf_split, ours_split, ours_split / qpdf_split))
        print("rotate every page:    qpdf %.3f s, folvane %.3f s (%.2fx)"
              % (qpdf_rotate, ours_rotate, ours_rotate / qpdf_rotate))
        print("(folvane's times include the upload, checking the input and publishing)")
        compress(binary, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def compress(binary, root):
    fixtures = os.path.join(root, "fixtures")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "compress_fixtures.py"), fixtures], check=True,
                   stdout=subprocess.DEVNULL)
    server = Server(binary, os.path.join(root, "compress"))
    print("compress: bytes, median seconds")
    print("  %-15s %11s | %11s %6s | %11s %6s | %11s %6s" % ("file", "input", "folvane", "s", "qpdf", "s",
                                                           "mutool", "s"))
    for name in ("duplicated.pdf", "text.pdf", "scanned.pdf"):
        source = os.path.join(fixtures, name)
        qpdf_out = os.path.join(root, "qpdf-" + name)
        mutool_out = os.path.join(root, "mutool-" + name)
        qpdf_s = timed(["qpdf", "--object-streams=generate", "--recompress-flate", "--compression-level=9",
                        "--remove-unreferenced-resources=yes", source, qpdf_out], runs=3)
        mutool_s = timed(["mutool", "clean", "-ggggz", source, mutool_out], runs=3)
        body = multipart([("files", name, open(source, "rb").read())])
        ours = []
        for _ in range(3):
            before = set(os.listdir(server.out)) if os.path.isdir(server.out) else set()
            ours.append(server.post("/api/compress", *body))
            made = (set(os.listdir(server.out)) - before).pop()
            published = os.path.join(server.out, made)
            size = os.path.getsize(published)
            os.remove(published)
        print("  %-15s %11d | %11d %6.2f | %11d %6.2f | %11d %6.2f" % (
            name, os.path.getsize(source), size, statistics.median(ours), os.path.getsize(qpdf_out), qpdf_s,
            os.path.getsize(mutool_out), mutool_s))
    server.stop()


if __name__ == "__main__":
    main()
