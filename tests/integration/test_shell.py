"""/api/open and /api/choose-folder with stand-ins for xdg-open, zenity,
kdialog and the file manager (on a private D-Bus bus)."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from conftest import Folvane, PrivateBus, wait_for
from pdfgen import make_pdf

HERE = pathlib.Path(__file__).resolve().parent
ODD_NAME = 'out dir "q" \'s\' ü Ωmega'


class Standins:
    """A folder of stand-in programs and the record of their calls."""

    def __init__(self, root, names):
        self.dir = pathlib.Path(root) / ("standins-" + "-".join(names) if names else "standins-none")
        self.dir.mkdir()
        for name in names:
            (self.dir / name).symlink_to(HERE / "standin.py")
        self.answer(0, "")

    def env(self):
        return {"PATH": str(self.dir), "STANDIN_DIR": str(self.dir)}

    def calls(self):
        path = self.dir / "calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

    def clear(self):
        (self.dir / "calls").unlink(missing_ok=True)

    def answer(self, status, stdout=""):
        (self.dir / "answer.json").write_text(json.dumps({"status": status, "stdout": stdout}), encoding="utf-8")

    def hold(self, on):
        hold = self.dir / "hold"
        if on:
            hold.touch()
        else:
            hold.unlink(missing_ok=True)


@pytest.fixture(scope="module")
def root():
    folder = tempfile.mkdtemp(prefix="folvane-shell-")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def bus(root):
    private = PrivateBus(root / "bus")
    yield private.address
    private.stop()


def launch(root, name, env):
    (root / name).mkdir()
    return Folvane(root / name, env=env)


def start_file_manager(root, bus, *mode):
    log = root / ("showitems-%d" % time.monotonic_ns())
    manager = subprocess.Popen([str(HERE / "filemanager.py"), bus, str(log)] + list(mode), stdout=subprocess.PIPE)
    assert manager.stdout.readline() == b"ready\n"
    return manager, log


@pytest.fixture(scope="module")
def shell(root, bus):
    """Folvane with every stand-in on its PATH and the private bus."""
    standins = Standins(root, ["xdg-open", "zenity", "kdialog"])
    app = launch(root, "app", dict(standins.env(), DBUS_SESSION_BUS_ADDRESS=bus))
    app.standins = standins
    yield app
    app.stop()


@pytest.fixture
def folders(root):
    base = pathlib.Path(tempfile.mkdtemp(dir=root, prefix="paths-"))
    odd = base / ODD_NAME
    odd.mkdir()
    pdf = odd / "report ü.pdf"
    pdf.write_bytes(make_pdf(pages=1))
    return base, odd, pdf


def open_path(app, query):
    app.standins.clear()
    reply = app.request("GET", "/api/open" + query)
    assert reply.status == 200, reply
    assert reply.json() == {"ok": True}
    return reply


def opened(app):
    return wait_for(lambda: [c for c in app.standins.calls() if c[0] == "xdg-open"], what="xdg-open")


def q(**fields):
    return "?" + urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)


def test_open_gives_xdg_open_one_folder_argument_never_a_file(shell, folders):
    base, odd, pdf = folders
    cases = [
        ("", [str(shell.out)]),  # no path: the default output folder
        (q(path=str(odd)), [str(odd)]),
        (q(path=str(pdf)), [str(odd)]),  # a file: its folder, not the file
        (q(path=str(pdf), select="yes"), [str(odd)]),
        (q(path=str(odd / "gone" / "deeper.pdf")), [str(odd)]),  # missing: the nearest folder
        (q(path="--help"), [os.getcwd()]),  # relative, made absolute: never an option
        (q(path="http://example.com/x"), [os.getcwd()]),
    ]
    for query, expected in cases:
        open_path(shell, query)
        assert opened(shell) == [["xdg-open"] + expected], query


def test_select_shows_the_file_through_the_file_manager(shell, root, bus, folders):
    _, odd, pdf = folders
    manager, log = start_file_manager(root, bus)
    try:
        open_path(shell, q(select="1", path=str(pdf)))
        calls = wait_for(lambda: log.exists() and log.read_text(encoding="utf-8"), what="ShowItems")
        method, uris, startup = json.loads(calls)
        assert (method, len(uris), startup) == ("ShowItems", 1, "")
        assert uris[0].startswith("file:///") and urllib.parse.unquote(uris[0][7:]) == str(pdf)
        assert " " not in uris[0]
        assert [c for c in shell.standins.calls() if c[0] == "xdg-open"] == []
        # A missing item isn't handed to the file manager: its folder opens.
        open_path(shell, q(select="1", path=str(odd / "gone.pdf")))
        assert opened(shell) == [["xdg-open", str(odd)]]
        assert len(log.read_text(encoding="utf-8").splitlines()) == 1
    finally:
        manager.kill()
        manager.wait()


def test_select_without_a_file_manager_opens_the_folder(shell, root, bus, folders):
    _, odd, pdf = folders
    # Nobody owns the name on the bus.
    open_path(shell, q(select="1", path=str(pdf)))
    assert opened(shell) == [["xdg-open", str(odd)]]
    # A file manager that never answers is given up after a few seconds.
    manager, log = start_file_manager(root, bus, "stuck")
    try:
        start = time.monotonic()
        open_path(shell, q(select="1", path=str(pdf)))
        assert 2 < time.monotonic() - start < 15
        assert log.exists()
        assert opened(shell) == [["xdg-open", str(odd)]]
    finally:
        manager.kill()
        manager.wait()


def test_choose_folder_answers_from_zenity(shell):
    chosen = "/home/ann/" + ODD_NAME
    cases = [
        ((0, chosen + "\n"), 200, {"dir": chosen}),
        ((1, ""), 200, {"dir": ""}),  # cancelled
        ((5, ""), 400, {"error": "zenity failed: exit status 5"}),
    ]
    for (status, stdout), code, body in cases:
        shell.standins.clear()
        shell.standins.answer(status, stdout)
        reply = shell.request("GET", "/api/choose-folder")
        assert (reply.status, reply.json()) == (code, body), status
        assert shell.standins.calls() == [
            ["zenity", "--file-selection", "--directory", "--title=Choose where Folvane saves files"]]


def test_choose_folder_falls_back_to_kdialog_then_reports(root):
    only_kdialog = Standins(root, ["kdialog"])
    app = launch(root, "kdialog-app", only_kdialog.env())
    try:
        only_kdialog.answer(0, "/srv/Ausgabe ä\n")
        reply = app.request("GET", "/api/choose-folder")
        assert reply.json() == {"dir": "/srv/Ausgabe ä"}
        assert only_kdialog.calls() == [["kdialog", "--title", "Choose where Folvane saves files",
                                         "--getexistingdirectory", str(app.home)]]
    finally:
        app.stop()

    nothing = Standins(root, [])
    app = launch(root, "bare-app", nothing.env())
    try:
        reply = app.request("GET", "/api/choose-folder")
        assert (reply.status, reply.json()) == (400, {"error": "couldn't start zenity: No such file or directory"})
        reply = app.request("GET", "/api/open")
        assert (reply.status, reply.json()) == (400, {"error": "couldn't start xdg-open"})
    finally:
        app.stop()


def test_other_requests_answer_while_three_dialogs_wait(shell):
    shell.standins.clear()
    shell.standins.answer(0, "/chosen\n")
    shell.standins.hold(True)
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(shell.request("GET", "/api/choose-folder")))
               for _ in range(3)]
    try:
        for thread in threads:
            thread.start()
        wait_for(lambda: len(shell.standins.calls()) == 3, what="three dialogs")
        assert shell.request("GET", "/api/info", timeout=10).status == 200
        files = [("files", "a.pdf", make_pdf(pages=2, label="A")), ("files", "b.pdf", make_pdf(pages=1, label="B"))]
        reply, folder = shell.tool("/api/merge", files)
        assert reply.status == 200, reply
        assert replies == []
    finally:
        shell.standins.hold(False)
        for thread in threads:
            thread.join(30)
    assert [(r.status, r.json()) for r in replies] == [(200, {"dir": "/chosen"})] * 3


def test_routes_need_the_token(shell):
    for path in ("/api/open", "/api/choose-folder"):
        shell.standins.clear()
        reply = shell.request("GET", path, token="0" * 32)
        assert reply.status == 403
    assert shell.standins.calls() == []
