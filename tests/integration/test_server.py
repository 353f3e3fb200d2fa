"""Start-up, routing, the token check and the reply format."""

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


def test_only_the_first_token_header_counts(app):
    def raw(first, second):
        with socket.create_connection(("127.0.0.1", app.port)) as s:
            s.sendall(("GET /api/info HTTP/1.1\r\nHost: x\r\nX-Token: %s\r\nX-Token: %s\r\n"
                       "Connection: close\r\n\r\n" % (first, second)).encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return int(data.split(b" ")[1])

    assert raw(app.token, "wrong") == 200
    assert raw("wrong", app.token) == 403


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
    time.sleep(0.2)
    server.proc.kill()
    rest = server.proc.stdout.read()
    server.proc.wait()
    assert rest == b""
