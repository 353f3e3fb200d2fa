#!/usr/bin/env python3
"""Merge, Split and Rotate through folvane's routes beside the command-line
tools on the same files, at growing sizes, in one interleaved run.

  bench/speed.py [path/to/folvane] [path/to/an/earlier/folvane] [--quick | --scaling | --realistic]

Each row runs folvane (one HTTP request, upload and publishing included)
and the peer commands in turn, round after round, and prints the median
times, folvane's median ratio to each peer and the peak memory of each
(folvane: the server's VmHWM, reset before every request; a command: its
peak resident size as /usr/bin/time reports it). With a second binary,
both are measured in the same rounds. Each server answers one small merge
before the first row, as a running program has: its first request also
starts a worker thread and its memory pool.
--quick leaves out the 100,000-page row. --scaling runs only merge and split
at 1,000, 10,000 and 100,000 pages and prints each tool's time per 1,000
pages, which stays flat where the time is linear in the page count.
--realistic runs the tools on books of prose with embedded fonts instead of
the generated files: made by folvane's own Text to PDF (fonts in subsets,
objects packed in object streams) and, where paps and ghostscript are
installed, by paps piped to ps2pdf.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from common import Server, make_pdf, multipart, scratch
from textpdf import english, pipeline


def run_command(command, root):
    """Runs a command; returns (seconds, peak memory in KiB). The peak comes
    from /usr/bin/time: a child of this process would report this process's
    own size (its high-water mark counts the memory it was forked with)."""
    report = os.path.join(root, "peak.txt")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    with open(report) as f:
        return seconds, int(f.read().split()[-1])


def reset_peak(server):
    """Starts the peak afresh once the server is back near its size at rest:
    the memory of a request goes back to the system just after its reply,
    and a peak reset before that would count it in the next request."""
    deadline = time.monotonic() + 10
    last = server.status_kib("VmRSS")
    while last > server.rest_kib + 4096 and time.monotonic() < deadline:
        time.sleep(0.05)
        now = server.status_kib("VmRSS")
        if abs(now - last) < 256:
            break  # no longer falling
        last = now
    with open("/proc/%d/clear_refs" % server.proc.pid, "w") as f:
        f.write("5")


def run_folvane(server, route, body_path, content_type):
    reset_peak(server)
    seconds = server.upload(route, body_path, content_type)
    peak = server.peak_rss_kib()
    shutil.rmtree(server.out, ignore_errors=True)
    return seconds, peak


def write_body(root, name, files, fields=()):
    body, content_type = multipart([(f, os.path.basename(p), open(p, "rb").read()) for f, p in files], fields)
    path = os.path.join(root, name + ".body")
    with open(path, "wb") as f:
        f.write(body)
    return path, content_type


def inputs(root, name, count, pages):
    files = []
    for n in range(count):
        path = os.path.join(root, "%s-%03d.pdf" % (name, n))
        make_pdf(path, pages=pages, label="File %d page" % n, outline=True)
        files.append(path)
    return files


def page_count(path):
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))


def books(root, server):
    """Books of English prose: {how it was made: path}."""
    text = os.path.join(root, "book.txt")
    english(text, size=3 * 1024 * 1024)
    made = {}
    folder = os.path.join(root, "books")
    os.makedirs(folder)
    with open(text, "rb") as f:
        form, form_type = multipart([("files", "book.txt", f.read())],
                                    [("font", "Sans"), ("fontSize", "11"), ("outDir", folder)])
    server.post("/api/text-to-pdf", form, form_type)
    made["Text to PDF"] = os.path.join(folder, os.listdir(folder)[0])
    if shutil.which("paps") and shutil.which("ps2pdf"):
        made["paps|ps2pdf"] = os.path.join(root, "ghostscript.pdf")
        pipeline([["paps", "--font=DejaVu Sans 11", "--paper=a4"], ["ps2pdf", "-", "-"]], text,
                 made["paps|ps2pdf"])
    else:
        print("(no paps or ps2pdf: the ghostscript book is left out)")
    return made


def cases(root, quick, scaling, realistic, server):
    """(title, rounds, route, body, content type, {peer: command})"""
    out = os.path.join(root, "peer-out")
    os.makedirs(out, exist_ok=True)
    merged = os.path.join(out, "merged.pdf")

    def merge(title, count, pages, rounds, files=None):
        files = files or inputs(root, "m%dx%d" % (count, pages), count, pages)
        body, kind = write_body(root, "m%dx%d" % (count, pages), [("files", p) for p in files])
        peers = {
            "qpdf": ["qpdf", "--empty", "--pages"] + files + ["--", merged],
            "mutool": ["mutool", "merge", "-o", merged] + files,
            "pdfunite": ["pdfunite"] + files + [merged],
        }
        if count * pages > 20000:
            # mutool merge grows with the square of the pages: minutes at
            # 20,000, hours at 200,000.
            del peers["mutool"]
        return title, rounds, "/api/merge", body, kind, peers

    def split(title, pages, rounds, book=None):
        book = book or inputs(root, "s%d" % pages, 1, pages)[0]
        body, kind = write_body(root, "s%d" % pages, [("files", book)], [("mode", "every"), ("span", "10")])
        parts = os.path.join(out, "parts-%d" % pages)
        os.makedirs(parts, exist_ok=True)
        return title, rounds, "/api/split", body, kind, {
            "qpdf": ["qpdf", "--split-pages=10", book, os.path.join(parts, "out-%d.pdf")]}

    def rotate(title, pages, rounds, book=None):
        book = book or inputs(root, "r%d" % pages, 1, pages)[0]
        body, kind = write_body(root, "r%d" % pages, [("files", book)], [("degrees", "90")])
        return title, rounds, "/api/rotate", body, kind, {
            "qpdf": ["qpdf", "--rotate=+90", book, os.path.join(out, "rotated.pdf")]}

    if realistic:
        for made, book in books(root, server).items():
            pages = page_count(book)
            what = "%s, %s pages" % (made, format(pages, ","))
            # Two files: qpdf reads a file named twice only once.
            twin = book[:-4] + "-twin.pdf"
            shutil.copyfile(book, twin)
            yield merge("merge 2 books (%s each)" % what, 2, pages, 3, [book, twin])
            yield split("split a book every 10 (%s)" % what, pages, 3, book)
            yield rotate("rotate a book (%s)" % what, pages, 3, book)
        return
    if scaling:
        # The same work at three sizes: time per page should stay flat.
        for pages in (1000, 10000, 100000):
            yield merge("merge %s pages (2 files)" % format(pages, ","), 2, pages // 2, 1 if pages > 10000 else 2)
        for pages in (1000, 10000, 100000):
            yield split("split %s pages every 10" % format(pages, ","), pages, 1 if pages > 10000 else 2)
        return
    yield merge("merge 20 files of 20 pages", 20, 20, 3)
    yield merge("merge 200 files of 5 pages", 200, 5, 3)
    yield merge("merge 2 files, 10,000 pages", 2, 10000, 2)
    if not quick:
        yield merge("merge 2 files, 100,000 pages", 2, 100000, 1)
    yield split("split 1,000 pages every 10", 1000, 3)
    yield split("split 10,000 pages every 10", 10000, 2)
    yield rotate("rotate 1,000 pages", 1000, 3)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    scaling = "--scaling" in sys.argv
    realistic = "--realistic" in sys.argv
    binaries = [("folvane", os.path.abspath(args[0] if args else "build/release/folvane"))]
    if len(args) > 1:
        binaries.append(("before", os.path.abspath(args[1])))
    root = scratch()
    servers = {}
    try:
        servers = {name: Server(path, os.path.join(root, "server-" + name)) for name, path in binaries}
        print("times: median seconds; ratio: median of the per-round ratios; memory: peak MB")
        warm = write_body(root, "warm", [("files", p) for p in inputs(root, "warm", 2, 1)])
        for name, server in servers.items():
            # The shared libraries of the window count in the server's size.
            server.rest_kib = server.peak_rss_kib()
            print("%s at rest: %.1f MB" % (name, server.rest_kib / 1024))
            # A running program has answered before: the first request also
            # starts a worker thread and its memory pool, once per start.
            run_folvane(server, "/api/merge", *warm)
        first = next(iter(servers.values()))
        for title, rounds, route, body, kind, peers in cases(root, quick, scaling, realistic, first):
            times = {name: [] for name in list(servers) + list(peers)}
            peaks = {name: [] for name in times}
            ratios = {(ours, peer): [] for ours in servers for peer in peers}
            for _ in range(rounds):
                this_round = {}
                for name, server in servers.items():
                    this_round[name] = run_folvane(server, route, body, kind)
                for peer, command in peers.items():
                    this_round[peer] = run_command(command, root)
                for name, (seconds, peak) in this_round.items():
                    times[name].append(seconds)
                    peaks[name].append(peak)
                for ours, peer in ratios:
                    ratios[(ours, peer)].append(this_round[ours][0] / this_round[peer][0])
            print("%s (%d rounds, upload %.1f MB)" % (title, rounds, os.path.getsize(body) / 1e6))
            for name in times:
                print("    %-9s %8.3f s  %7.1f MB" % (name, statistics.median(times[name]),
                                                     max(peaks[name]) / 1024))
            for (ours, peer), values in ratios.items():
                print("    %s / %s: %.2f" % (ours, peer, statistics.median(values)))
            if scaling:
                pages = int(re.search(r"([\d,]+) pages", title).group(1).replace(",", ""))
                for name in times:
                    print("    %s per 1,000 pages: %.3f s" % (name, statistics.median(times[name]) * 1000 / pages))
            sys.stdout.flush()
            for path in os.listdir(root):
                if path.endswith(".body"):
                    os.remove(os.path.join(root, path))
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
