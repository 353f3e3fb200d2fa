"""The window under Xvfb with openbox: title, size, minimum size, the page
shown and its API requests carrying the token, folder dialogs on the main
loop, and a close through the window manager ending the process with 0.
Without a display, or without the window module, the page goes to xdg-open
and the server keeps serving; a server that shows no window maps no GTK."""

import ctypes
import http.client
import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BIN, PrivateBus, wait_for

TITLE = "Folvane — PDF Converter"
DIALOG = "Choose where Folvane saves files"
SCREEN = (1600, 1000)
SHOTS = pathlib.Path(os.environ.get("FOLVANE_SCREENSHOTS") or tempfile.gettempdir())

class Sniffer:
    """Reads HTTP requests on the loopback interface (needs CAP_NET_RAW), so
    the test sees what the web view sends without anything in the program."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Keep small frames only (requests' headers), so that bulk uploads of
        # tests running beside this one don't crowd them out of the buffer.
        program = (ctypes.c_uint64 * 4)(*[code | jt << 16 | jf << 24 | k << 32 for code, jt, jf, k in (
            (0x80, 0, 0, 0),  # load the frame's length
            (0x25, 0, 1, 4096),  # longer than 4 KiB: drop
            (0x06, 0, 0, 0),
            (0x06, 0, 0, 0xFFFF))])
        fprog = struct.pack("HL", 4, ctypes.addressof(program))
        self.program = program
        self.sock.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.payloads = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                frame, meta = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if meta[2] == socket.PACKET_OUTGOING:
                continue  # each loopback frame shows up twice
            self.payloads.append(frame)

    def find(self, pattern):
        for frame in list(self.payloads):
            match = re.search(pattern, frame, re.S)
            if match:
                return match
        return None

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def run(*argv, env=None):
    return subprocess.run(list(argv), capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def display():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = xvfb.stdout.readline().decode().strip()
    assert number.isdigit(), "Xvfb didn't start"
    bus_folder = tempfile.mkdtemp(prefix="folvane-bus-")
    bus = PrivateBus(bus_folder)
    env = dict(os.environ, DISPLAY=":" + number, DBUS_SESSION_BUS_ADDRESS=bus.address)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # openbox has taken over once it names itself on the root window.
    wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run("xprop", "-root", env=env).stdout,
             what="the window manager")
    yield env
    wm.kill()
    wm.wait()
    xvfb.kill()
    xvfb.wait()
    bus.stop()
    shutil.rmtree(bus_folder, ignore_errors=True)


@pytest.fixture
def home(tmp_path):
    (tmp_path / "home").mkdir()
    (tmp_path / "tmp").mkdir()
    return tmp_path


def start(env, home, program=BIN, **extra):
    env = dict(env, HOME=str(home / "home"), TMPDIR=str(home / "tmp"), FOLVANE_OUT_DIR=str(home / "out"))
    for name in ("FOLVANE_SERVE_ONLY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    env.update(extra)
    # Standard error to a file: GTK may say more than a pipe holds.
    with open(home / "stderr", "wb") as errors:
        app = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    app.errors = home / "stderr"
    return app


def windows(env, name):
    return run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name), env=env).stdout.split()


def geometry(env, window):
    out = run("xwininfo", "-id", window, env=env).stdout
    return {key: int(re.search(r"%s:\s+(-?\d+)" % key, out).group(1))
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}


def screenshot(env, window, path):
    run("import", "-window", window, str(path), env=env)
    colours = run("identify", "-format", "%k", str(path), env=env).stdout
    return int(colours) if colours.isdigit() else 0


def listening_port(pid):
    """The port the process listens on, from /proc."""
    inodes = set()
    for fd in pathlib.Path("/proc/%d/fd" % pid).iterdir():
        target = os.readlink(fd) if fd.is_symlink() else ""
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for line in pathlib.Path("/proc/%d/net/tcp" % pid).read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
            return int(fields[1].split(":")[1], 16)
    return None


def api(port, token, path, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"X-Token": token})
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read())
    finally:
        conn.close()


def assert_clean(app):
    err = app.errors.read_text(errors="replace")
    # Sanitizer reports land on standard error.
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err


def test_window_shows_the_page_and_closes_with_status_0(display, home):
    if os.geteuid() != 0:
        pytest.skip("reading the web view's requests off the loopback needs root")
    sniffer = Sniffer()
    app = start(display, home)
    try:
        window = wait_for(lambda: windows(display, TITLE), timeout=60, what="the window")[0]
        size = geometry(display, window)
        assert (size["Width"], size["Height"]) == (1180, 780)
        # Centred; the frame the window manager adds may shift it a little.
        assert abs(size["Absolute upper-left X"] + 590 - SCREEN[0] // 2) <= 20, size
        assert abs(size["Absolute upper-left Y"] + 390 - SCREEN[1] // 2) <= 40, size
        hints = run("xprop", "-id", window, "WM_NORMAL_HINTS", "_NET_WM_ICON", env=display).stdout
        assert "program specified minimum size: 940 by 640" in hints
        assert "_NET_WM_ICON(CARDINAL)" in hints and "not found" not in hints

        # The page asks /api/info with the token it was given, and is answered.
        # Only this server's traffic: other programs may use the loopback too.
        port = wait_for(lambda: listening_port(app.pid), what="the listener")
        headers = rb"(?:[^\r\n]*\r\n)*?"
        page = wait_for(lambda: sniffer.find(rb"GET /\?t=([0-9a-f]{32}) HTTP/1\.1\r\n" + headers +
                                             rb"Host: 127\.0\.0\.1:%d\r\n" % port), timeout=60, what="the page request")
        token = page.group(1)
        info = wait_for(lambda: sniffer.find(rb"GET /api/info HTTP/1\.1\r\n" + headers + rb"Host: 127\.0\.0\.1:%d\r\n" % port
                                             + headers + rb"\r\n"), timeout=60, what="the page's /api/info")
        assert re.search(rb"\r\nX-Token: " + token + rb"\r\n", info.group(0), re.I), info.group(0)
        answer = rb'HTTP/1\.1 200 OK\r\n.*?\r\n\r\n\{"outDir":"' + re.escape(str(home / "out").encode())
        wait_for(lambda: sniffer.find(answer), what="the /api/info reply")

        # Drawn: the window holds the page, not a blank surface.
        shot = SHOTS / "window.png"
        wait_for(lambda: screenshot(display, window, shot) > 64, timeout=60, what="the page drawn")

        # Not smaller than its minimum, whoever asks.
        run("xdotool", "windowsize", window, "500", "300", env=display)
        time.sleep(0.5)
        size = geometry(display, window)
        assert size["Width"] >= 940 and size["Height"] >= 640, size

        # Three folder dialogs on the main loop; the server answers beside them.
        token = token.decode()
        replies = []
        askers = [threading.Thread(target=lambda: replies.append(api(port, token, "/api/choose-folder", 60)))
                  for _ in range(3)]
        for asker in askers:
            asker.start()
        dialogs = wait_for(lambda: len(windows(display, DIALOG)) == 3 and windows(display, DIALOG), timeout=30,
                           what="three dialogs")
        assert api(port, token, "/api/info", 10)[0] == 200
        assert replies == []
        for dialog in dialogs:
            run("wmctrl", "-i", "-c", hex(int(dialog)), env=display)
        for asker in askers:
            asker.join(30)
        assert replies == [(200, {"dir": ""})] * 3


        run("wmctrl", "-i", "-c", hex(int(window)), env=display)
        assert app.wait(timeout=20) == 0
        assert_clean(app)
    finally:
        sniffer.stop()
        if app.poll() is None:
            app.kill()
            app.wait()
    data = home / "home" / ".local" / "share" / "Folvane" / "WebView"
    cache = home / "home" / ".cache" / "Folvane" / "WebView"
    assert data.is_dir() and cache.is_dir()


@pytest.mark.parametrize("case", ["no display", "no window module"])
def test_without_a_window_the_page_goes_to_xdg_open(case, request, home, tmp_path):
    standins = tmp_path / "bin"
    standins.mkdir()
    (standins / "xdg-open").symlink_to(pathlib.Path(__file__).resolve().parent / "standin.py")
    if case == "no display":
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        program = BIN
    else:
        # A display that works, and the program copied away from its module.
        env = dict(request.getfixturevalue("display"))
        alone = tmp_path / "alone"
        alone.mkdir()
        program = str(alone / "folvane")
        shutil.copy(BIN, program)
    env.update(PATH=str(standins), STANDIN_DIR=str(standins))
    app = start(env, home, program=program)
    try:
        calls = standins / "calls"
        line = wait_for(lambda: calls.exists() and calls.read_text().strip(), what="xdg-open")
        name, url = json.loads(line)
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})", url)
        assert name == "xdg-open" and match, line
        assert api(int(match.group(1)), match.group(2), "/api/info") == (
            200, {"outDir": str(home / "out"), "version": "1.0.1"})
        assert app.poll() is None
        if case == "no window module":
            assert "no window: folvane-window.so not found" in app.errors.read_text(errors="replace")
    finally:
        app.kill()
        app.wait()
    assert_clean(app)


def test_a_server_without_a_window_maps_no_gtk_or_web_view(home):
    app = start(dict(os.environ), home, FOLVANE_SERVE_ONLY="1")
    try:
        maps = pathlib.Path("/proc/%d/maps" % app.pid)
        # Serving once the listening socket is there.
        wait_for(lambda: listening_port(app.pid), what="the listening socket")
        mapped = maps.read_text()
        for library in ("folvane-window", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"):
            assert library not in mapped, library
    finally:
        app.kill()
        app.wait()
    assert_clean(app)
