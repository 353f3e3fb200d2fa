#!/usr/bin/env python3
"""The HTTP server as the page meets it.

  bench/server.py [path/to/folvane] [path/to/an/earlier/folvane]

(1) Intake: a 1 GiB multipart upload (one file part) sent by curl to
    /api/merge, which stores it and then refuses to merge a single file,
    beside the same body sent by curl to a plain socket reader that only
    reads and discards. Interleaved, median of 3 each.
(2) 100 /api/info requests one after another on one keep-alive connection.
(3) Merge (20 files of 20 pages), split (1,000 pages every 10) and rotate
    (1,000 pages) through the routes, each as a ratio to the qpdf command on
    the same files, interleaved, median of 5.
(2) and (3) run for each folvane given, so a change can be compared with
what came before it in one run.
"""

import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

from common import Server, make_pdf, merge_inputs, multipart, scratch

GIB = 1 << 30


def intake_body(root):
    boundary = "folvanebenchboundary"
    path = os.path.join(root, "upload.body")
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(('--%s\r\nContent-Disposition: form-data; name="files"; filename="big.pdf"\r\n'
                 "Content-Type: application/pdf\r\n\r\n" % boundary).encode())
        for _ in range(GIB // len(block) - 1):
            f.write(block)
        f.write(("\r\n--%s--\r\n" % boundary).encode())
    return path, "multipart/form-data; boundary=" + boundary


class PlainReader:
    """Accepts connections and reads each request body to the end, dropping it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while True:
            conn, _ = self.sock.accept()
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(65536)
            head, _, rest = head.partition(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            left = length - len(rest)
            while left > 0:
                n = conn.recv_into(view, min(left, len(buffer)))
                if n == 0:
                    break
                left -= n
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.close()


def curl_upload(port, body, content_type, token=""):
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-X", "POST", "-T", body,
         "-H", "X-Token: " + token, "-H", "Content-Type: " + content_type, "-H", "Expect:",
         "http://127.0.0.1:%d/api/merge" % port], capture_output=True, check=True, text=True).stdout.split()
    return out[0], float(out[1])


def intake(binary, root):
    body, content_type = intake_body(root)
    size = os.path.getsize(body)
    subprocess.run(["cat", body], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    reader = PlainReader()
    server = Server(binary, os.path.join(root, "intake"))
    ours, plain = [], []
    for _ in range(3):
        status, seconds = curl_upload(server.port, body, content_type, server.token)
        assert status == "400", status
        ours.append(seconds)
        status, seconds = curl_upload(reader.port, body, content_type)
        plain.append(seconds)
    server.stop()
    os.remove(body)
    ours_rate = size / statistics.median(ours) / 1e6
    plain_rate = size / statistics.median(plain) / 1e6
    print("(1) intake of a 1 GiB upload: folvane %.0f MB/s, plain socket reader %.0f MB/s (%.2f of it)"
          % (ours_rate, plain_rate, ours_rate / plain_rate))


def keep_alive(binary, root, name):
    server = Server(binary, os.path.join(root, "info-" + name))
    conn = http.client.HTTPConnection("127.0.0.1", server.port)
    headers = {"X-Token": server.token, "Host": "127.0.0.1:%d" % server.port}
    times = []
    for _ in range(100):
        start = time.perf_counter()
        conn.request("GET", "/api/info", headers=headers)
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200
        times.append(time.perf_counter() - start)
    conn.close()
    server.stop()
    print("(2) %s: 100 /api/info on one connection: %.3f s in all, first %.1f ms, median of the rest %.2f ms"
          % (name, sum(times), times[0] * 1000, statistics.median(times[1:]) * 1000))


def route_ratios(binaries, root):
    files = merge_inputs(root)
    book = os.path.join(root, "book.pdf")
    book_data = make_pdf(book, pages=1000, label="Book page", outline=True)
    parts = os.path.join(root, "parts")
    os.mkdir(parts)
    cases = {
        "merge 20 x 20 pages": (
            ["qpdf", "--empty", "--pages"] + files + ["--", os.path.join(root, "q.pdf")], "/api/merge",
            multipart([("files", os.path.basename(p), open(p, "rb").read()) for p in files])),
        "split 1,000 pages every 10": (
            ["qpdf", "--split-pages=10", book, os.path.join(parts, "out-%d.pdf")], "/api/split",
            multipart([("files", "book.pdf", book_data)], [("mode", "every"), ("span", "10")])),
        "rotate 1,000 pages": (
            ["qpdf", "--rotate=+90", book, os.path.join(root, "r.pdf")], "/api/rotate",
            multipart([("files", "book.pdf", book_data)], [("degrees", "90")])),
    }
    servers = {name: Server(binary, os.path.join(root, "s-" + name)) for name, binary in binaries}
    print("(3) folvane / qpdf, median of 5 interleaved runs (folvane includes the upload and publishing)")
    for case, (command, route, body) in cases.items():
        ratios = {name: [] for name in servers}
        for _ in range(5):
            for name, server in servers.items():
                start = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                qpdf = time.perf_counter() - start
                ratios[name].append(server.post(route, *body) / qpdf)
                shutil.rmtree(server.out, ignore_errors=True)
        print("    %-28s %s" % (case, "   ".join("%s %.2f" % (name, statistics.median(r))
                                                  for name, r in ratios.items())))
    for server in servers.values():
        server.stop()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/folvane")
    binaries = [("now", binary)]
    if len(sys.argv) > 2:
        binaries.append(("before", os.path.abspath(sys.argv[2])))
    root = scratch()
    try:
        intake(binary, root)
        for name, path in binaries:
            keep_alive(path, root, name)
        route_ratios(binaries, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
