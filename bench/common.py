"""Shared pieces of the benchmarks: starting folvane, timing, memory."""

import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

from forms import multipart  # noqa: E402
from pdfgen import Builder, make_pdf  # noqa: E402


class Server:
    """folvane in serve-only mode with its own temporary and output folders."""

    def __init__(self, binary, root):
        self.out = os.path.join(root, "out")
        tmp = os.path.join(root, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, FOLVANE_SERVE_ONLY="1", FOLVANE_OUT_DIR=self.out, TMPDIR=tmp)
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        port, self.token = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n", line).groups()
        self.port = int(port)

    def post(self, path, body, content_type):
        """Posts `body` (bytes or an open file); returns (status, seconds)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)
        size = len(body) if isinstance(body, bytes) else os.fstat(body.fileno()).st_size
        start = time.perf_counter()
        conn.request("POST", path, body=body, headers={
            "X-Token": self.token, "Content-Type": content_type, "Content-Length": str(size)})
        response = conn.getresponse()
        data = response.read()
        seconds = time.perf_counter() - start
        conn.close()
        if response.status != 200:
            raise SystemExit("request failed: %s" % data)
        return seconds

    def upload(self, path, body_file, content_type, status="200"):
        """Streams a body file with curl; returns seconds."""
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-X", "POST",
             "-T", body_file, "-H", "X-Token: " + self.token, "-H", "Content-Type: " + content_type,
             "-H", "Expect:", "http://127.0.0.1:%d%s" % (self.port, path)],
            capture_output=True, check=True, text=True).stdout.split()
        if out[0] != status:
            raise SystemExit("request failed with status %s" % out[0])
        return float(out[1])

    def status_kib(self, field):
        """A size from /proc/PID/status, e.g. "VmHWM" (peak) or "VmRSS"."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def peak_rss_kib(self):
        return self.status_kib("VmHWM")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def timed(command, runs=5):
    """Median wall time of a command, in seconds."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def scratch():
    return tempfile.mkdtemp(prefix="folvane-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))


def merge_inputs(root, count=20, pages=20):
    """`count` PDFs of `pages` pages with outlines, as a merge's inputs."""
    files = []
    for n in range(count):
        path = os.path.join(root, "in%02d.pdf" % n)
        make_pdf(path, pages=pages, label="File %d page" % n, outline=True)
        files.append(path)
    return files
