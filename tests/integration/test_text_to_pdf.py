"""Text to PDF over HTTP: decoding, the notes, the print engine and its fallback."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import Folvane, files_in, multipart, qpdf_check, wait_for
from pdfgen import make_pdf
from test_intake import wait_clean

HINDI = "नमस्ते दुनिया। हिन्दी में क्षत्रिय और श्री लिखा है।\nदूसरी पंक्ति।\n"
THAI = "สวัสดีชาวโลก ภาษาไทยมีสระและวรรณยุกต์ เช่น น้ำ กี่ ผู้ใหญ่\nบรรทัดที่สอง\n"
NO_FONT = "\U0010FFFD"  # private use: no font has it

NOTE_1252 = " \u00b7 %d file(s) weren't UTF-8 and were read as Western (Windows-1252). Save as UTF-8 if characters look wrong"
NOTE_MISSING = " \u00b7 %d character(s) have no font on this PC and show as ?"


def converted(n):
    return "%d text file(s) converted" % n


def pdf_text(path):
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True, check=True)
    return out.stdout.decode()


def producer(path):
    out = subprocess.run(["pdfinfo", str(path)], capture_output=True, check=True).stdout.decode()
    return next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Producer:")), "")


def printed_by_browser(path):
    return producer(path).startswith("Skia/PDF")


def render(path):
    return subprocess.run(["pdftoppm", "-r", "40", "-gray", str(path)], capture_output=True, check=True).stdout


def fonts(path):
    """(name, embedded) of each font pdffonts lists."""
    lines = subprocess.run(["pdffonts", str(path)], capture_output=True, check=True).stdout.decode().splitlines()[2:]
    return [(line.split()[0], line.split()[-5] == "yes") for line in lines]


def processes_mentioning(text):
    """Processes whose command line holds `text`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text in cmdline and state != "Z":
            found.append(cmdline)
    return found


# A stand-in browser, found first on the server's PATH. What it does is read
# from the file "mode" beside it at each run; each run is logged to "calls".
STANDIN = r'''#!/usr/bin/python3
import json, os, shutil, subprocess, sys, time, urllib.parse
folder = os.path.dirname(os.path.abspath(sys.argv[0]))
mode = open(os.path.join(folder, "mode")).read().strip()
args = sys.argv[1:]
out = [a for a in args if a.startswith("--print-to-pdf=")][0][len("--print-to-pdf="):]
html = open(urllib.parse.unquote(args[-1][len("file://"):]), encoding="utf-8").read()
with open(os.path.join(folder, "calls"), "a") as calls:
    calls.write(json.dumps({"args": args, "html": html, "stdin": os.readlink("/proc/self/fd/0")}) + "\n")
sys.stderr.write("[0101/000000.000000:ERROR:stand-in] chatter\n")
if mode in ("pdf", "pdf but fail") or (mode == "broken" and "BROKEN" not in html):
    shutil.copy(os.path.join(folder, "made.pdf"), out)
    sys.exit(1 if mode == "pdf but fail" else 0)
if mode == "broken":
    open(out, "w").write("this is no PDF")
elif mode == "empty":
    open(out, "w").close()
elif mode == "hang":
    open(out, "w").write("%PDF-1.7 half")
    helper = subprocess.Popen(["sleep", "300"])
    with open(os.path.join(folder, "pids.tmp"), "w") as pids:
        pids.write("%d %d" % (os.getpid(), helper.pid))
    os.rename(os.path.join(folder, "pids.tmp"), os.path.join(folder, "pids"))
    time.sleep(300)
sys.exit(1)
'''


class StandIn:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True)
        program = self.folder / "microsoft-edge"
        program.write_text(STANDIN)
        program.chmod(0o755)
        (self.folder / "made.pdf").write_bytes(make_pdf(pages=2, label="Printed"))
        self.mode("pdf")

    def mode(self, mode):
        (self.folder / "mode").write_text(mode)
        for name in ("calls", "pids"):
            (self.folder / name).unlink(missing_ok=True)

    def calls(self):
        path = self.folder / "calls"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture(scope="module")
def standin():
    """folvane with the stand-in browser first on its PATH, and a temporary
    folder whose path needs percent-encoding in a file URL."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="folvane-it-"))
    browser = StandIn(root / "bin")
    server = Folvane(root, tmp=root / "tmp dir é", env={"PATH": "%s:%s" % (browser.folder, os.environ["PATH"])})
    server.browser = browser
    yield server
    server.stop()
    shutil.rmtree(root, ignore_errors=True)


def hidden_browsers_wrapper():
    """Runs folvane where no browser can be found: an empty PATH and, in a
    mount namespace of its own, empty folders over the fixed browser paths."""
    mounts = " ".join("[ -d %s ] && /bin/mount -t tmpfs none %s;" % (d, d)
                      for d in ("/usr/lib/chromium", "/opt/google", "/opt/microsoft"))
    return ["/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", mounts + ' exec "$0"']


@pytest.fixture(scope="module")
def no_browser():
    probe = subprocess.run(["unshare", "-m", "--", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here to hide the installed browser: %s" % probe.stderr.decode())
    root = pathlib.Path(tempfile.mkdtemp(prefix="folvane-it-"))
    empty = root / "empty-path"
    empty.mkdir()
    server = Folvane(root, wrapper=hidden_browsers_wrapper(), env={"PATH": str(empty)})
    yield server
    server.stop()
    shutil.rmtree(root, ignore_errors=True)


def test_each_encoding_is_read_and_counted(app):
    crlf16 = "Line one\r\nLine two".encode("utf-16-le")
    files = [
        ("files", "utf8.txt", "Grüße, 東京 and ½\n".encode()),
        ("files", "bom8.txt", b"\xef\xbb\xbf" + "Grüße with a mark".encode()),
        ("files", "le16.txt", b"\xff\xfe" + ("Grüße, 東京 %s LE" % NO_FONT).encode("utf-16-le")),
        ("files", "be16.txt", b"\xfe\xff" + "Grüße BE".encode("utf-16-be")),
        ("files", "west.txt", "Café € 5 – “quoted”".encode("cp1252")),
        ("files", "bom8west.txt", b"\xef\xbb\xbf" + "Crème brûlée".encode("cp1252")),
        ("files", "le16plain.txt", crlf16),
        ("files", "empty.txt", b""),
        ("files", "tabs.txt", b"a\tb\x01c\rd"),
        ("files", "gap.txt", b"Line one\n\nLine two"),
        ("files", "nogap.txt", b"Line one\nLine two"),
        ("files", "spaces.txt", b"a    bc\nd"),
    ]
    reply, folder = app.tool("/api/text-to-pdf", files)
    assert reply.status == 200, reply
    names = ["utf8", "bom8", "le16", "be16", "west", "bom8west", "le16plain", "empty", "tabs", "gap", "nogap", "spaces"]
    # The surrogate pair in le16 is one character without a font (U+FFFD would have one).
    assert reply.json() == {"files": [str(folder / (n + ".pdf")) for n in names], "dir": str(folder),
                            "note": converted(12) + NOTE_1252 % 2 + NOTE_MISSING % 1}
    texts = {n: pdf_text(folder / (n + ".pdf")) for n in names}
    assert "Grüße, 東京 and ½" in texts["utf8"]
    assert "Grüße with a mark" in texts["bom8"] and "\ufeff" not in texts["bom8"]
    assert "Grüße, 東京 ? LE" in texts["le16"]
    assert "Grüße BE" in texts["be16"]
    assert "Café € 5 – “quoted”" in texts["west"]
    assert "Crème brûlée" in texts["bom8west"]
    # Read as UTF-8: the zero bytes go, and CR and LF, no longer side by side,
    # make two line breaks.
    assert render(folder / "le16plain.pdf") == render(folder / "gap.pdf") != render(folder / "nogap.pdf")
    # A tab is four spaces, a CR a line break, and other controls go.
    assert render(folder / "tabs.pdf") == render(folder / "spaces.pdf")
    for name in names:
        qpdf_check(folder / (name + ".pdf"))
    info = subprocess.run(["pdfinfo", str(folder / "empty.pdf")], capture_output=True, check=True).stdout.decode()
    assert re.search(r"^Pages:\s+1$", info, re.M), info
    assert wait_clean(app, folder) == []


def test_notes_count_western_files_and_characters_without_a_font(app):
    files = [
        ("files", "notes.txt", ("a %s b %s\n" % (NO_FONT, NO_FONT)).encode()),
        ("files", "notes.txt", b"caf\xe9"),
        ("files", "thai.txt", (THAI + NO_FONT).encode()),
    ]
    reply, folder = app.tool("/api/text-to-pdf", files)
    assert reply.status == 200, reply
    # The printed Thai file counts nothing: only the built-in renderer knows.
    assert reply.json() == {"files": [str(folder / "notes.pdf"), str(folder / "notes (2).pdf"),
                                      str(folder / "thai.pdf")],
                            "dir": str(folder), "note": converted(3) + NOTE_1252 % 1 + NOTE_MISSING % 2}
    assert printed_by_browser(folder / "thai.pdf")
    assert not printed_by_browser(folder / "notes.pdf")

    reply, folder = app.tool("/api/text-to-pdf", [("files", "plain.txt", b"plain")])
    assert reply.json()["note"] == converted(1)


@pytest.mark.parametrize("name,text,script", [("hindi", HINDI, "Devanagari"), ("thai", THAI, "Thai")])
def test_complex_scripts_are_printed_by_chromium(app, name, text, script):
    reply, folder = app.tool("/api/text-to-pdf", [("files", name + ".txt", text.encode())])
    assert reply.status == 200, reply
    pdf = folder / (name + ".pdf")
    assert reply.json() == {"files": [str(pdf)], "dir": str(folder), "note": converted(1)}
    assert printed_by_browser(pdf), producer(pdf)
    qpdf_check(pdf)
    embedded = [font for font, emb in fonts(pdf) if emb and script in font]
    assert embedded, fonts(pdf)
    # Keep a picture of the page for a person to look at.
    png = pathlib.Path(os.environ.get("FOLVANE_SCREENSHOTS", tempfile.gettempdir())) / ("text-to-pdf-" + name)
    png.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["pdftoppm", "-png", "-r", "220", "-f", "1", "-l", "1", "-x", "100", "-y", "100", "-W", "1300",
                    "-H", "260", "-singlefile", str(pdf), str(png)], check=True)
    assert processes_mentioning(str(app.tmp)) == []
    assert wait_clean(app, folder) == []


FONT_SIZES = [("abc", "11.0"), ("", "11.0"), ("5", "11.0"), ("37", "11.0"), ("NaN", "11.0"), ("Inf", "11.0"),
              ("-Inf", "11.0"), ("6", "6.0"), ("36", "36.0"), ("12.5", "12.5"), ("12.25", "12.2"),
              (" 12", "11.0"), ("1e1", "10.0")]
FONTS = [("Serif", '"Times New Roman", "Noto Serif"'), ("Mono", 'Consolas, "Courier New"'),
         ("serif", '"Segoe UI", Arial'), ("Comic", '"Segoe UI", Arial'), (None, '"Segoe UI", Arial')]


def test_print_engine_gets_the_page_the_arguments_and_no_input(standin):
    standin.browser.mode("pdf")
    files = [("files", "first.txt", b"plain English"), ("files", "Tom & Jerry's.txt", THAI.encode()),
             ("files", "third.txt", HINDI.encode())]
    reply, folder = standin.tool("/api/text-to-pdf", files, [("font", "Mono"), ("fontSize", "12.5")])
    assert reply.status == 200, reply
    calls = standin.browser.calls()
    assert len(calls) == 2
    work = pathlib.Path(calls[0]["args"][8][len("--user-data-dir="):]).parent
    assert work.parent == standin.tmp and work.name.startswith("folvane-")
    for call, index in zip(calls, (1, 2)):
        args = call["args"]
        assert args[:8] == ["--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                            "--disable-extensions", "--disable-sync", "--disable-background-networking",
                            "--disable-component-update"]
        assert args[8:12] == ["--user-data-dir=%s/profile" % work, "--no-pdf-header-footer",
                              "--print-to-pdf-no-header", "--print-to-pdf=%s/t%d.pdf" % (work, index)]
        assert args[12:-1] == (["--no-sandbox"] if os.geteuid() == 0 else [])
        # The temporary folder's blank and é, percent-encoded.
        assert args[-1] == "file://%s/tmp%%20dir%%20%%C3%%A9/%s/t%d.html" % (standin.root, work.name, index)
        assert call["stdin"] == "/dev/null"
    html = calls[0]["html"]
    assert "<title>Tom &amp; Jerry&#39;s</title>" in html
    assert ";font-size:12.5pt;line-height:1.45}" in html
    assert 'body{font-family:Consolas, "Courier New", "Noto Sans Mono", "MS Gothic", monospace;' in html
    assert html.endswith('<div class="t">%s</div></body></html>' % THAI)
    # The printed files are the engine's, the plain one the renderer's.
    made = (standin.browser.folder / "made.pdf").read_bytes()
    published = [pathlib.Path(p) for p in reply.json()["files"]]
    assert [p.read_bytes() == made for p in published] == [False, True, True]
    assert wait_clean(standin, folder) == []


def test_font_size_and_profile_reach_the_page(standin):
    for value, size in FONT_SIZES:
        standin.browser.mode("pdf")
        reply, _ = standin.tool("/api/text-to-pdf", [("files", "t.txt", THAI.encode())], [("fontSize", value)])
        assert reply.status == 200, reply
        assert ";font-size:%spt;" % size in standin.browser.calls()[0]["html"], value
    for value, family in FONTS:
        standin.browser.mode("pdf")
        fields = [("font", value)] if value is not None else []
        reply, _ = standin.tool("/api/text-to-pdf", [("files", "t.txt", THAI.encode())], fields)
        assert reply.status == 200, reply
        assert "body{font-family:%s" % family in standin.browser.calls()[0]["html"], value


@pytest.mark.parametrize("mode,engine", [("pdf but fail", True), ("fail", False), ("empty", False)])
def test_the_engine_is_judged_by_the_pdf_it_leaves(standin, mode, engine):
    standin.browser.mode(mode)
    reply, folder = standin.tool("/api/text-to-pdf", [("files", "thai.txt", THAI.encode())])
    assert reply.status == 200, reply
    # A failed print is never mentioned: the built-in renderer stands in.
    assert reply.json() == {"files": [str(folder / "thai.pdf")], "dir": str(folder), "note": converted(1)}
    pdf = folder / "thai.pdf"
    assert (pdf.read_bytes() == (standin.browser.folder / "made.pdf").read_bytes()) == engine
    qpdf_check(pdf)
    if not engine:
        assert "สวัสดี" in pdf_text(pdf).replace("\n", "")
    assert len(standin.browser.calls()) == 1
    assert wait_clean(standin, folder) == []


def test_a_failing_second_file_publishes_nothing(standin):
    standin.browser.mode("broken")
    files = [("files", "one.txt", THAI.encode()), ("files", "two.txt", (THAI + "BROKEN").encode()),
             ("files", "three.txt", b"three")]
    reply, folder = standin.tool("/api/text-to-pdf", files)
    assert reply.status == 400
    # The engine's bad PDF is the publisher's to refuse; the renderer isn't tried.
    assert reply.json() == {"error": "the result for two.pdf didn't pass a PDF check, so it wasn't saved"}
    assert files_in(folder) == []
    assert len(standin.browser.calls()) == 2
    assert wait_clean(standin, folder) == []


def raw_post(server, path, files, fields=()):
    """Sends a whole request and returns the open socket, unread."""
    body, content_type = multipart(files, fields)
    sock = socket.create_connection(("127.0.0.1", server.port))
    head = ("POST %s HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (path, server.host, server.token, content_type, len(body)))
    sock.sendall(head.encode() + body)
    return sock


def test_a_hanging_browser_is_ended_with_its_children_and_the_file_rendered(standin):
    standin.browser.mode("hang")
    folder = pathlib.Path(tempfile.mkdtemp(dir=standin.root, prefix="out-"))
    sock = raw_post(standin, "/api/text-to-pdf", [("files", "thai.txt", THAI.encode())], [("outDir", str(folder))])
    pids = wait_for(lambda: (standin.browser.folder / "pids").exists() and (standin.browser.folder / "pids").read_text(),
                    what="the stand-in to start")
    # Giving up on the request ends its deadline, and with it the print.
    sock.close()
    for pid in map(int, pids.split()):
        wait_for(lambda: not pathlib.Path("/proc/%d" % pid).exists()
                 or open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z",
                 what="process %d to end" % pid)
    # The print's failure isn't the end of the file: the renderer makes it.
    pdf = wait_for(lambda: (folder / "thai.pdf").exists() and folder / "thai.pdf", what="the rendered file")
    assert wait_clean(standin, folder) == []
    assert not printed_by_browser(pdf)
    assert processes_mentioning(str(standin.browser.folder)) == []


def test_without_a_browser_the_renderer_converts_complex_scripts(no_browser):
    reply, folder = no_browser.tool("/api/text-to-pdf", [("files", "hindi.txt", HINDI.encode())])
    assert reply.status == 200, reply
    assert reply.json() == {"files": [str(folder / "hindi.pdf")], "dir": str(folder), "note": converted(1)}
    assert not printed_by_browser(folder / "hindi.pdf")
    qpdf_check(folder / "hindi.pdf")
    assert wait_clean(no_browser, folder) == []


def test_several_requests_at_once(app):
    jobs = [("thai%d" % i, THAI + str(i)) for i in range(3)] + [("plain%d" % i, "plain %d" % i) for i in range(3)]
    replies = {}

    def run(name, text):
        replies[name] = app.tool("/api/text-to-pdf", [("files", name + ".txt", text.encode())])

    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name, text in jobs:
        reply, folder = replies[name]
        assert reply.status == 200, reply
        pdf = folder / (name + ".pdf")
        assert reply.json()["files"] == [str(pdf)]
        assert printed_by_browser(pdf) == name.startswith("thai")
        assert text.split("\n")[-1] in pdf_text(pdf)
        assert wait_clean(app, folder) == []
    assert processes_mentioning(str(app.tmp)) == []


def test_request_errors(app):
    reply, folder = app.tool("/api/text-to-pdf", [])
    assert reply.status == 400 and reply.json() == {"error": "no files received"}
    assert files_in(folder) == []
    assert app.request("POST", "/api/text-to-pdf", token=False).status == 403
