#!/usr/bin/env python3
"""Split and Rotate through folvane beside qpdf on the same 1000-page PDF.

  bench/split_rotate.py [path/to/folvane]
"""

import os
import shutil
import statistics
import sys

from common import Server, make_pdf, multipart, scratch, timed


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/app/folvane")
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
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
