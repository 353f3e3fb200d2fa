"""Many connections at once: idle ones and slow ones cost a socket, not a
thread, and the page's own requests still go through."""

import os
import resource
import socket
import subprocess
import time

import pytest

from conftest import Folvane
from pdfgen import make_pdf

# The server's worker cap, plus its event loop, its header clock and the
# main thread.
THREAD_CAP = 64 + 8


def threads_of(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def hold_connections(app, count):
    """Half idle, half stopped in the middle of their headers."""
    held = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", app.port), timeout=10)
        if i % 2:
            s.sendall(("POST /api/merge HTTP/1.1\r\nHost: %s\r\nX-Tok" % app.host).encode())
        held.append(s)
    return held


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4500:
        pytest.skip("needs 4,500 descriptors, the hard limit is %d" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4500), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def serve_while_held(app, tmp_path):
    held = hold_connections(app, 2000)
    try:
        start = time.monotonic()
        reply = app.request("GET", "/api/info", timeout=10)
        assert reply.status == 200
        assert time.monotonic() - start < 1.0
        files = [("files", "a.pdf", make_pdf(pages=2, label="A")), ("files", "b.pdf", make_pdf(pages=1, label="B"))]
        reply, folder = app.tool("/api/merge", files)
        assert reply.status == 200, reply
        assert [p.name for p in folder.iterdir()] == ["a - merged.pdf"]
        assert threads_of(app.proc.pid) <= THREAD_CAP
        assert app.proc.poll() is None
    finally:
        for s in held:
            s.close()


def test_two_thousand_held_connections(tmp_path, many_files):
    app = Folvane(tmp_path)
    try:
        serve_while_held(app, tmp_path)
    finally:
        app.stop()


@pytest.mark.skipif(os.environ.get("FOLVANE_SANITIZE") == "1",
                    reason="AddressSanitizer reserves far more address space by design")
def test_two_thousand_held_connections_in_600_mb(tmp_path, many_files):
    app = Folvane(tmp_path, wrapper=["prlimit", "--as=600000000", "--"])
    try:
        serve_while_held(app, tmp_path)
    finally:
        app.stop()
