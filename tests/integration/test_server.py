"""Start-up, routing, the token check and the reply format."""

import json
import os
import pathlib
import re
import socket
import subprocess
import time

import pytest

from conftest import BIN, Folvane


def test_info_needs_the_exact_token(app):
    cases = [
        ({}, 403),
        ({"X-Token": app.token.upper()}, 403),
        ({"X-Token": app.token[:-1]}, 403),
        ({"X-Token": app.token}, 200),
    ]
    for headers, status in cases:
        reply = app.request("GET", "/api/info", headers=headers, token=None)
        assert reply.status == status, headers
        if status == 403:
            assert reply.body == b"forbidden\n"
            assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    assert reply.body == b'{"outDir":"%s","version":"1.0.1"}\n' % str(app.out).encode()
    assert reply.header("Content-Type") == "application/json"
    assert reply.header("Cache-Control") is None


def raw(app, data, timeout=10):
    """Sends raw bytes and reads until the server closes (or `timeout`).
    Returns (bytes read, whether the server closed the connection)."""
    with socket.create_connection(("127.0.0.1", app.port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except socket.timeout:
            return got, False
        except ConnectionResetError:
            pass
    return got, True


def statuses(data):
    return [int(code) for code in re.findall(rb"(?:^|\n)HTTP/1\.1 (\d{3}) ", data)]


def test_only_the_first_token_header_counts(app):
    def status(first, second):
        got, _ = raw(app, ("GET /api/info HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\nX-Token: %s\r\n"
                           "Connection: close\r\n\r\n" % (app.host, first, second)).encode())
        return statuses(got)

    assert status(app.token, "wrong") == [200]
    assert status("wrong", app.token) == [403]


API_ROUTES = ["/api/info", "/api/merge", "/api/split", "/api/compress", "/api/rotate"]


def test_every_api_route_wants_the_page_token_and_its_own_host(app):
    cases = [
        # (Host, token, expected status)
        (app.host, None, 403),
        (app.host, "0" * 32, 403),
        ("evil.example:%d" % app.port, app.token, 403),
        ("127.0.0.1:1", app.token, 403),
        ("localhost", app.token, 403),
        ("LOCALHOST:%d" % app.port, app.token, None),
        (app.host, app.token, None),
    ]
    for route in API_ROUTES:
        for host, token, expected in cases:
            headers = {"Host": host}
            reply = app.request("GET", route, headers=headers, token=token)
            if expected == 403:
                assert (reply.status, reply.body) == (403, b"forbidden\n"), (route, host, token)
            else:
                assert reply.status in (200, 400), (route, host, token)
    # The page itself stays reachable by any name.
    assert app.request("GET", "/", headers={"Host": "evil.example"}, token=None).status == 200


def test_malformed_requests_are_answered_and_their_connection_closed(app):
    follow = ("GET /api/info HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\n\r\n" % (app.host, app.token)).encode()
    head = "POST /api/info HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\n" % (app.host, app.token)
    cases = [
        ("long header line", head + "X-Big: " + "a" * 100_000 + "\r\n\r\n"),
        ("negative length", head + "Content-Length: -5\r\n\r\n"),
        ("non-numeric length", head + "Content-Length: 12abc\r\n\r\n"),
        ("repeated length", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"),
        ("length and chunks", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ]
    for name, request in cases:
        got, closed = raw(app, request.encode() + follow)
        found = statuses(got)
        # (The engine writes its own reply's head twice for a bad length;
        # what counts is that nothing after the bad request runs.)
        assert found and all(400 <= status < 500 for status in found), (name, got[:200])
        assert b'"version"' not in got, name
        assert closed, name
    # A request line that can't be read at all is simply closed on.
    got, closed = raw(app, b"GET\r\n\r\n" + follow)
    assert closed and b'"version"' not in got
    # A well-formed keep-alive pair still gets two answers.
    got, _ = raw(app, follow + follow, timeout=2)
    assert statuses(got) == [200, 200]


SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}


def test_every_reply_carries_the_security_headers(app):
    replies = {
        "page": app.request("GET", "/", token=None),
        "script": app.request("GET", "/app.js", token=None),
        "worker": app.request("GET", "/vendor/pdf.worker.min.mjs", token=None),
        "api": app.request("GET", "/api/info"),
        "error": app.request("GET", "/api/merge"),
        "forbidden": app.request("GET", "/api/info", token="wrong"),
        "not found": app.request("GET", "/nothing", token=None),
    }
    for kind, reply in replies.items():
        for name, value in SECURITY_HEADERS.items():
            assert reply.header(name) == value, (kind, name)
        policy = reply.header("Content-Security-Policy")
        assert policy and "frame-ancestors 'none'" in policy, kind
    policy = replies["page"].header("Content-Security-Policy")
    for rule in ("default-src 'none'", "script-src 'self'", "worker-src 'self'", "img-src 'self' blob: data:"):
        assert rule in policy
    assert "unsafe-inline" not in policy and "unsafe-eval" not in policy


def test_routes_are_exact_and_take_any_method(app):
    for path in ("/api/info/", "/api/other", "/nothing.txt"):
        reply = app.request("GET", path, token=None)
        assert reply.status == 404, path
        assert reply.header("Cache-Control") == "no-store"
    for method in ("GET", "POST", "PUT", "DELETE", "PATCH"):
        reply = app.request(method, "/api/merge")
        assert reply.status == 400, method
        assert reply.json() == {"error": "request Content-Type isn't multipart/form-data"}
    assert app.request("DELETE", "/api/info").status == 200


def test_page_files_are_served_without_token(app):
    index = app.request("GET", "/", token=None)
    assert index.status == 200 and b"<html" in index.body
    assert index.header("Cache-Control") == "no-store"
    assert index.header("Content-Type").startswith("text/html")
    for name in ("vendor/pdf.min.mjs", "vendor/pdf.worker.min.mjs"):
        reply = app.request("GET", "/" + name, token=None)
        assert reply.status == 200 and len(reply.body) > 100000
        assert reply.header("Content-Type") == "text/javascript"
        shipped = pathlib.Path(__file__).resolve().parents[2] / "node_modules/pdfjs-dist/build" / pathlib.Path(name).name
        assert reply.body == shipped.read_bytes()
    for name, kind in (("app.js", "text/javascript"), ("app.css", "text/css"), ("logo.svg", "image/svg+xml")):
        reply = app.request("GET", "/" + name, token=None)
        assert reply.status == 200 and reply.header("Content-Type").startswith(kind)


def start_with(env_changes, root):
    """Starts folvane in `root` with HOME=root/home; returns its /api/info outDir."""
    import http.client
    import json
    env = {k: v for k, v in os.environ.items() if k not in ("FOLVANE_OUT_DIR", "XDG_CONFIG_HOME")}
    env.update(FOLVANE_SERVE_ONLY="0", TMPDIR=str(root), HOME=str(root / "home"))
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    proc = subprocess.Popen([BIN], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=root)
    try:
        line = proc.stdout.readline().decode()
        port, token = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n", line).groups()
        conn = http.client.HTTPConnection("127.0.0.1", int(port))
        conn.request("GET", "/api/info", headers={"X-Token": token})
        return json.loads(conn.getresponse().read())["outDir"]
    finally:
        proc.kill()
        proc.wait()


def test_default_output_folder(tmp_path):
    (tmp_path / "home/.config").mkdir(parents=True)
    cases = [
        # (environment, reported folder, folder that must exist afterwards)
        ({"FOLVANE_OUT_DIR": str(tmp_path / "Out")}, str(tmp_path / "Out"), tmp_path / "Out"),
        ({"FOLVANE_OUT_DIR": ""}, str(tmp_path / "home/Documents/Folvane"),
         tmp_path / "home/Documents/Folvane"),
        ({"HOME": None}, "Documents/Folvane", tmp_path / "Documents/Folvane"),
        ({"FOLVANE_OUT_DIR": "/proc/no/such/folder"}, "/proc/no/such/folder", None),
    ]
    for env, reported, made in cases:
        assert start_with(env, tmp_path) == reported, env
        if made is not None:
            assert made.is_dir(), env
    (tmp_path / "home/.config/user-dirs.dirs").write_text(
        '# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR="$HOME/My Docs"\n')
    assert start_with({}, tmp_path) == str(tmp_path / "home/My Docs/Folvane")


def test_two_processes_get_different_ports_and_tokens(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = Folvane(tmp_path / "a")
    b = Folvane(tmp_path / "b")
    try:
        assert a.port != b.port and a.token != b.token
        assert b.request("GET", "/api/info", token=a.token).status == 403
    finally:
        a.stop()
        b.stop()


def test_serve_only_prints_exactly_one_line(tmp_path):
    (tmp_path / "a").mkdir()
    server = Folvane(tmp_path / "a")
    # Once it has answered, start-up is over: anything more would be out.
    assert server.request("GET", "/api/info").status == 200
    server.proc.kill()
    rest = server.proc.stdout.read()
    server.proc.wait()
    assert rest == b""


def test_a_client_that_leaves_mid_conversion_ends_the_work(app, tmp_path):
    from conftest import multipart
    from pdfgen import make_pdf
    big = make_pdf(pages=40000)
    out = tmp_path / "out"
    out.mkdir()
    body, content_type = multipart([("files", "a.pdf", big), ("files", "b.pdf", big)],
                                   [("outDir", str(out))])
    sock = socket.create_connection(("127.0.0.1", app.port), timeout=30)
    sock.sendall(("POST /api/merge HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\nContent-Type: %s\r\n"
                  "Content-Length: %d\r\n\r\n" % (app.host, app.token, content_type, len(body))).encode() + body)

    def received():
        folders = [p for p in app.tmp.iterdir() if p.name.startswith("folvane-")]
        return folders and all((f / n).exists() and (f / n).stat().st_size == len(big)
                               for f in folders for n in ("000.pdf", "001.pdf"))

    end = time.time() + 60
    while not received() and time.time() < end:
        time.sleep(0.02)
    assert received(), "the upload never arrived"
    sock.close()
    # Merging 80,000 pages takes far longer than noticing the client left,
    # even on a busy machine.
    closed = time.time()
    end = closed + 20
    while app.leftovers(out) and time.time() < end:
        time.sleep(0.05)
    assert app.leftovers(out) == []
    assert list(out.iterdir()) == []


def test_a_connection_carries_on_after_a_large_upload(app, tmp_path):
    import http.client
    from conftest import multipart
    # More than the socket buffers hold, so the body arrives in many reads.
    body, content_type = multipart([("files", "a.pdf", os.urandom(40 << 20))], [("outDir", str(tmp_path))])
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=20)
    headers = {"X-Token": app.token}
    conn.request("POST", "/api/merge", body, dict(headers, **{"Content-Type": content_type}))
    reply = conn.getresponse()
    assert json.loads(reply.read()) == {"error": "add at least two PDFs to merge"}
    # The same connection answers a small request at once.
    start = time.monotonic()
    conn.request("GET", "/api/info", headers=headers)
    reply = conn.getresponse()
    assert reply.status == 200 and b'"version"' in reply.read()
    assert time.monotonic() - start < 2
    conn.close()
