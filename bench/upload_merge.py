#!/usr/bin/env python3
"""Upload and merge throughput of folvane beside plain tools.

  bench/upload_merge.py [path/to/folvane]

(a) a 1 GiB multipart upload to /api/merge (a small PDF and a 1 GiB scan-like
    PDF of 1 MiB image pages), sent by curl: time, throughput and folvane's peak
    RSS, beside `cat` of the same bytes into a file;
(b) merging 20 PDFs of 20 pages through /api/merge beside
    `qpdf --empty --pages ... --` on the same files.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

from common import Builder, Server, make_pdf, merge_inputs, multipart, scratch, timed

GIB = 1 << 30


def large_pdf(path, payload):
    """A scan-like PDF of about `payload` bytes: one page per 1 MiB image
    stream (labelled JPEG, so no tool decodes or recompresses it)."""
    block = os.urandom(1 << 20)
    pages = max(1, payload // len(block))
    offsets = {}
    with open(path, "wb") as f:
        f.write(b"%PDF-1.7\n")

        def obj(number, body):
            offsets[number] = f.tell()
            f.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")

        kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(pages))
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
        content = b"q 500 0 0 700 50 50 cm /Im0 Do Q"
        for i in range(pages):
            page = 3 + 3 * i
            obj(page, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                      b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (page + 1, page + 2))
            obj(page + 1, b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
            obj(page + 2, b"<< /Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceRGB"
                          b" /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(block)
                + block + b"\nendstream")
        xref = f.tell()
        size = 3 + 3 * pages
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        for number in range(1, size):
            f.write(b"%010d 00000 n \n" % offsets[number])
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))


def upload_body(folder, with_small=True):
    """The multipart body file of (a), just under 1 GiB all told."""
    small = make_pdf(pages=1)
    boundary = "benchboundary"
    head = b""
    if with_small:
        head = ('--%s\r\nContent-Disposition: form-data; name="files"; filename="a.pdf"\r\n\r\n'
                % boundary).encode() + small + b"\r\n"
    head += ('--%s\r\nContent-Disposition: form-data; name="files"; filename="big.pdf"\r\n\r\n'
             % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    big = os.path.join(folder, "big.pdf")
    large_pdf(big, GIB - 2 * (1 << 20))
    body = os.path.join(folder, "body" if with_small else "body-alone")
    with open(body, "wb") as out, open(big, "rb") as src:
        out.write(head)
        shutil.copyfileobj(src, out, 1 << 20)
        out.write(tail)
    os.remove(big)
    return body, "multipart/form-data; boundary=" + boundary


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/folvane")
    root = scratch()
    try:
        body, content_type = upload_body(root)
        size = os.path.getsize(body)
        copy = os.path.join(root, "copy")
        subprocess.run(["cat", body], stdout=open(copy, "wb"), check=True)  # warm the cache
        cat_seconds = timed(["sh", "-c", 'cat "$0" > "$1" && sync "$1"', body, copy], runs=3)
        os.remove(copy)

        server = Server(binary, os.path.join(root, "a"))
        seconds = server.upload("/api/merge", body, content_type)
        rss = server.peak_rss_kib()
        server.stop()
        shutil.rmtree(os.path.join(root, "a"))
        # The same upload with the big PDF alone: folvane receives it all,
        # then refuses to merge one file, so this times the intake by itself.
        alone, _ = upload_body(root, with_small=False)
        server = Server(binary, os.path.join(root, "c"))
        intake = server.upload("/api/merge", alone, content_type, status="400")
        intake_rss = server.peak_rss_kib()
        server.stop()
        os.remove(alone)
        shutil.rmtree(os.path.join(root, "c"))
        print("(a) 1 GiB upload to /api/merge (%d bytes)" % size)
        print("    cat into a file + sync: %6.2f s  %7.1f MB/s" % (cat_seconds, size / cat_seconds / 1e6))
        print("    folvane upload only:    %6.2f s  %7.1f MB/s  (%.0f%% of cat)  peak RSS %.1f MiB"
              % (intake, size / intake / 1e6, 100 * cat_seconds / intake, intake_rss / 1024))
        print("    folvane upload + merge: %6.2f s  %7.1f MB/s  (%.0f%% of cat)  peak RSS %.1f MiB"
              % (seconds, size / seconds / 1e6, 100 * cat_seconds / seconds, rss / 1024))
        os.remove(body)

        files = merge_inputs(root)
        out = os.path.join(root, "qpdf.pdf")
        qpdf_seconds = timed(["qpdf", "--empty", "--pages"] + files + ["--", out], runs=7)
        merge_body, merge_type = multipart([("files", os.path.basename(p), open(p, "rb").read()) for p in files])
        server = Server(binary, os.path.join(root, "b"))
        times = [server.post("/api/merge", merge_body, merge_type) for _ in range(7)]
        server.stop()
        ours = statistics.median(times)
        print("(b) merge 20 PDFs of 20 pages")
        print("    qpdf --empty --pages:   %6.3f s" % qpdf_seconds)
        print("    folvane /api/merge:     %6.3f s  (%.2fx qpdf; includes the upload)" % (ours, ours / qpdf_seconds))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
