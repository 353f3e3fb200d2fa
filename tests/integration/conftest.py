"""Starts the real folvane binary (serve-only) and talks to it over HTTP."""

import http.client
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from forms import multipart  # noqa: F401  (tests import it from here)

BIN = os.path.abspath(os.environ.get("FOLVANE_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "release" / "folvane"))


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name)

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.body[:300])


class Folvane:
    def __init__(self, root, wrapper=(), preexec=None, tmp=None, env=None, binary=None):
        self.root = pathlib.Path(root)
        self.tmp = pathlib.Path(tmp) if tmp else self.root / "tmp"
        self.home = self.root / "home"
        self.out = self.root / "out"
        for folder in (self.tmp, self.home):
            folder.mkdir(parents=True, exist_ok=True)
        extra_env = env or {}
        env = dict(os.environ)
        env.update(FOLVANE_SERVE_ONLY="1", FOLVANE_OUT_DIR=str(self.out), TMPDIR=str(self.tmp),
                   HOME=str(self.home))
        env.pop("XDG_CONFIG_HOME", None)
        env.update(extra_env)
        self.proc = subprocess.Popen(list(wrapper) + [binary or BIN], env=env, preexec_fn=preexec, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n", line)
        if not match:
            self.proc.kill()
            self.proc.wait()
        assert match, "unexpected first line %r; standard error: %r" % (line, self.proc.stderr.read()[-2000:])
        self.url = line.strip()
        self.port = int(match.group(1))
        self.host = "127.0.0.1:%d" % self.port
        self.token = match.group(2)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        # Sanitizer reports land on standard error.
        assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err

    def request(self, method, path, body=None, headers=None, token=True, timeout=600):
        headers = dict(headers or {})
        if token is True:
            headers["X-Token"] = self.token
        elif token:
            headers["X-Token"] = token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return Reply(response.status, dict(response.getheaders()), response.read())
        finally:
            conn.close()

    def post(self, path, files=(), fields=(), **kwargs):
        body, content_type = multipart(files, fields)
        return self.request("POST", path, body, {"Content-Type": content_type}, **kwargs)

    def tool(self, path, files, fields=(), out=None):
        """Posts to a tool with a fresh output folder; returns (reply, folder)."""
        folder = pathlib.Path(out) if out else pathlib.Path(tempfile.mkdtemp(dir=self.root, prefix="out-"))
        reply = self.post(path, files, list(fields) + [("outDir", str(folder))])
        return reply, folder

    def leftovers(self, *folders):
        """Working folders and part files left behind."""
        left = [p.name for p in self.tmp.iterdir() if p.name.startswith("folvane-")]
        for folder in folders:
            if pathlib.Path(folder).exists():
                left += [str(p) for p in pathlib.Path(folder).rglob("*.part")]
        return left


@pytest.fixture(scope="module")
def app():
    root = tempfile.mkdtemp(prefix="folvane-it-")
    server = Folvane(root)
    yield server
    server.stop()
    shutil.rmtree(root, ignore_errors=True)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>"""


class PrivateBus:
    """A D-Bus session bus of the test's own, with no services to start."""

    def __init__(self, folder):
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        config = folder / "bus.conf"
        config.write_text(BUS_CONFIG % folder)
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address"],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.address = self.daemon.stdout.readline().decode().strip()
        assert self.address.startswith("unix:"), self.address

    def stop(self):
        self.daemon.kill()
        self.daemon.wait()


def wait_for(predicate, timeout=20, what="the condition"):
    """Polls until predicate() is true; returns its value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < end, "timed out waiting for %s" % what
        time.sleep(0.02)


def files_in(folder):
    folder = pathlib.Path(folder)
    if not folder.exists():
        return []
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def qpdf_json(path):
    out = subprocess.run(["qpdf", "--json", str(path)], capture_output=True, check=False)
    assert out.returncode in (0, 3), out.stderr
    return json.loads(out.stdout)


def page_texts(path):
    """The text of each page with white space removed, via poppler."""
    out = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, check=True)
    return ["".join(page.split()) for page in out.stdout.decode().split("\f")][:-1]


def qpdf_check(path):
    out = subprocess.run(["qpdf", "--check", str(path)], capture_output=True)
    assert out.returncode == 0, out.stdout + out.stderr
