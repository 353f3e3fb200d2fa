#!/usr/bin/env python3
"""Peak memory of one Compress request on a large PDF of big Flate streams,
beside qpdf doing the same job, in one run.

  bench/compress_memory.py [path/to/folvane] [path/to/another/folvane]

The input (about 105 MB) holds 17 images of 14 MB of samples each, deflated
at zlib's fastest level, so that recompressing at the strongest level pays.
Folvane's figure is the server's peak resident size (VmHWM) after the one
request, less its peak before it; qpdf's is its peak resident size. A second
folvane binary, if given, is measured the same way (say, last week's build).
"""

import os
import random
import shutil
import subprocess
import sys
import time
import zlib

from common import Server, scratch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress_fixtures import PdfWriter  # noqa: E402

PAGES = 17


def make_input(path):
    """Images whose samples are made-up words: big after deflating, and about
    9% smaller at level 9 than at level 1."""
    rng = random.Random(7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocabulary = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(3000)]
    writer = PdfWriter()
    pages = writer.reserve()
    kids = []
    for n in range(PAGES):
        raw = " ".join(rng.choices(vocabulary, k=2_000_000)).encode()
        width = 3000
        height = len(raw) // (width * 3)
        raw = raw[:width * height * 3]
        image = writer.add_stream(
            "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /Filter /FlateDecode" % (width, height), zlib.compress(raw, 1))
        content = writer.add_stream("", b"q 600 0 0 300 6 246 cm /Im0 Do Q")
        kids.append(writer.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                               "/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                               % (pages, image, content)))
    writer.set(pages, "<< /Type /Pages /Kids [%s] /Count %d >>"
               % (" ".join("%d 0 R" % k for k in kids), len(kids)))
    root = writer.add("<< /Type /Catalog /Pages %d 0 R >>" % pages)
    writer.write(path, root)


def folvane_peak(binary, root, source):
    """(growth of the server's peak in KiB, seconds, output bytes)."""
    shutil.rmtree(os.path.join(root, "server"), ignore_errors=True)
    server = Server(binary, os.path.join(root, "server"))
    try:
        before = server.peak_rss_kib()
        boundary = "benchboundary7f3a"
        head = ('--%s\r\nContent-Disposition: form-data; name="files"; filename="big.pdf"\r\n'
                "Content-Type: application/pdf\r\n\r\n" % boundary).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()
        body = os.path.join(root, "body")
        with open(body, "wb") as out, open(source, "rb") as data:
            out.write(head)
            shutil.copyfileobj(data, out, 1 << 20)
            out.write(tail)
        seconds = server.upload("/api/compress", body, "multipart/form-data; boundary=" + boundary)
        os.remove(body)
        growth = server.peak_rss_kib() - before
        made = [os.path.join(server.out, name) for name in os.listdir(server.out)]
        size = os.path.getsize(made[0])
        return growth, seconds, size
    finally:
        server.stop()


def qpdf_peak(source, output):
    start = time.perf_counter()
    proc = subprocess.Popen(["qpdf", "--recompress-flate", "--compression-level=9",
                             "--object-streams=generate", source, output])
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit("qpdf failed")
    return usage.ru_maxrss, time.perf_counter() - start, os.path.getsize(output)


def main():
    binaries = [os.path.abspath(b) for b in (sys.argv[1:] or ["build/release/folvane"])]
    root = scratch()
    try:
        source = os.path.join(root, "big.pdf")
        make_input(source)
        print("input: %d pages, %.1f MB" % (PAGES, os.path.getsize(source) / 1e6))
        print("%-34s %12s %9s %12s" % ("", "peak MB", "seconds", "output MB"))
        kib, seconds, size = qpdf_peak(source, os.path.join(root, "qpdf.pdf"))
        print("%-34s %12.1f %9.2f %12.1f" % ("qpdf (whole process)", kib / 1024, seconds, size / 1e6))
        for binary in binaries:
            kib, seconds, size = folvane_peak(binary, root, source)
            print("%-34s %12.1f %9.2f %12.1f" % ("folvane request " + os.path.basename(os.path.dirname(binary)),
                                               kib / 1024, seconds, size / 1e6))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
