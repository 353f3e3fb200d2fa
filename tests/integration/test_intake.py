"""Receiving uploads: form errors, the body limit, and clean-up on every way out."""

import socket
import threading
import time

from conftest import multipart
from pdfgen import make_pdf

LIMIT = 1073741824
TOO_LARGE = ("these files are too large to convert in one go (limit 1.0 GB). "
             "Try fewer or smaller files")


def wait_clean(app, *folders, seconds=10):
    end = time.time() + seconds
    while app.leftovers(*folders) and time.time() < end:
        time.sleep(0.05)
    return app.leftovers(*folders)


def test_form_errors(app):
    pdf = make_pdf()
    body, content_type = multipart([("files", "a.pdf", pdf)])
    cases = [
        # (body, content type, message)
        (b"hello", "text/plain", "request Content-Type isn't multipart/form-data"),
        (body, "multipart/form-data", "no multipart boundary param in Content-Type"),
        (b"--x\r\nnot a part", "multipart/form-data; boundary=x", "malformed multipart form"),
        (multipart([("other", "a.pdf", pdf)])[0], None, "no files received"),
        (multipart([], [("mode", "every")])[0], None, "no files received"),
    ]
    for data, kind, message in cases:
        if kind is None:
            kind = "multipart/form-data; boundary=" + data[2:data.index(b"\r\n")].decode()
        reply = app.request("POST", "/api/split", data, {"Content-Type": kind})
        assert (reply.status, reply.json()) == (400, {"error": message}), message
        assert reply.header("Content-Type") == "application/json"
    assert wait_clean(app) == []


def raw_upload(app, head_lines, chunks, read_while_sending=True):
    """Sends a request whose body comes from `chunks`, reading the reply while
    sending. Returns (reply bytes, whether the server closed the connection)."""
    sock = socket.create_connection(("127.0.0.1", app.port))
    sock.sendall(("POST /api/merge HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\n%s\r\n"
                  % (app.host, app.token, "".join(line + "\r\n" for line in head_lines))).encode())
    stop = threading.Event()

    def send():
        try:
            for chunk in chunks:
                if stop.is_set():
                    return
                sock.sendall(chunk)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    reply = b""
    closed = False
    sock.settimeout(120)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                closed = True
                break
            reply += data
            if b"\r\n\r\n" in reply:
                head, _, rest = reply.partition(b"\r\n\r\n")
                length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                if len(rest) >= length:
                    stop.set()
                    sock.settimeout(10)
    except (ConnectionResetError, socket.timeout):
        closed = True
    stop.set()
    sender.join()
    sock.close()
    return reply, closed


def chunked(parts):
    for part in parts:
        yield b"%x\r\n" % len(part) + part + b"\r\n"
    yield b"0\r\n\r\n"


def test_body_over_the_limit_streamed_without_length(app):
    boundary = "b0und"
    head = ('--%s\r\nContent-Disposition: form-data; name="files"; filename="big.bin"\r\n\r\n'
            % boundary).encode()
    block = b"\0" * (1 << 20)

    def endless():
        yield head
        for _ in range(1100):  # 1.1 GiB, never finished
            yield block

    reply, closed = raw_upload(app, ["Content-Type: multipart/form-data; boundary=" + boundary,
                                     "Transfer-Encoding: chunked"], chunked(endless()))
    assert reply.startswith(b"HTTP/1.1 400")
    assert reply.endswith(b'{"error":"%s"}\n' % TOO_LARGE.encode())
    assert b"Connection: close" in reply
    assert closed
    assert wait_clean(app) == []


def test_body_limit_is_exact(app):
    boundary = "b0und"
    head = ('--%s\r\nContent-Disposition: form-data; name="files"; filename="big.bin"\r\n\r\n'
            % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    block = b"\0" * (1 << 20)

    def body(total):
        size = total - len(head) - len(tail)
        yield head
        while size > 0:
            piece = block if size >= len(block) else block[:size]
            size -= len(piece)
            yield piece
        yield tail

    for total, message in ((LIMIT, "add at least two PDFs to merge"), (LIMIT + 1, TOO_LARGE)):
        reply, _ = raw_upload(app, ["Content-Type: multipart/form-data; boundary=" + boundary,
                                    "Content-Length: %d" % total], body(total))
        assert reply.startswith(b"HTTP/1.1 400"), total
        assert reply.endswith(b'{"error":"%s"}\n' % message.encode()), total
        assert wait_clean(app) == []


def test_client_going_away_mid_upload_leaves_nothing(app):
    head = ('--b\r\nContent-Disposition: form-data; name="files"; filename="a.pdf"\r\n\r\n').encode()
    sock = socket.create_connection(("127.0.0.1", app.port))
    sock.sendall(("POST /api/merge HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\n"
                  "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n"
                  % (app.host, app.token)).encode() + head + b"%PDF-1.4\n" + b"x" * 5_000_000)
    end = time.time() + 30
    while not [p for p in app.tmp.iterdir() if p.name.startswith("folvane-")] and time.time() < end:
        time.sleep(0.02)
    assert [p for p in app.tmp.iterdir() if p.name.startswith("folvane-")]
    sock.close()
    assert wait_clean(app) == []
    # The server still answers.
    assert app.request("GET", "/api/info").status == 200


def test_upload_names_and_saved_copies(app):
    # Saved copies are numbered by position with the lower-cased extension;
    # the merged outline is titled with them, and the result is named after
    # the first upload name as the browser sent it.
    files = [("files", "C:\\scans\\Report.PDF", make_pdf(pages=1, label="A")),
             ("files", "photo.Pdf", make_pdf(pages=1, label="B"))]
    reply, folder = app.tool("/api/merge", files)
    assert reply.status == 200, reply
    assert [p.name for p in folder.iterdir()] == ["Report - merged.pdf"]
