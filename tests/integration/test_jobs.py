"""Output jobs end to end: start, add, finish and abort over real HTTP."""

import concurrent.futures
import datetime
import http.client
import json
import os
import pathlib
import re
import struct
import subprocess
import tempfile
import time
import urllib.parse
import zipfile

from conftest import files_in, wait_for
from pdfgen import make_pdf
from test_intake import wait_clean

GONE = "this conversion was cancelled or has expired. Please try again"
MIB = 1024 * 1024


def start(app, body=None, **fields):
    reply = app.request("POST", "/api/job/start", json.dumps(fields) if body is None else body,
                        {"Content-Type": "application/json"})
    return reply


def new_job(app, folder="", zip=False, out=None):
    out = out or tempfile.mkdtemp(dir=app.root, prefix="out-")
    reply = start(app, folder=folder, zip=zip, outDir=str(out))
    assert reply.status == 200, reply
    return reply.json()["job"], pathlib.Path(out)


def add(app, job, name, data, conn=None):
    path = "/api/job/add?job=%s&name=%s" % (job, urllib.parse.quote(name, safe=""))
    if conn is None:
        return app.request("POST", path, data, {"Content-Type": "application/octet-stream"})
    conn.request("POST", path, body=data, headers={"X-Token": app.token})
    response = conn.getresponse()
    return response.status, json.loads(response.read())


def finish(app, job):
    return app.request("POST", "/api/job/finish?job=%s" % job)


def abort(app, job):
    return app.request("POST", "/api/job/abort?job=%s" % job)


def job_dirs(app):
    return sorted(p for p in app.tmp.iterdir() if p.name.startswith("folvane-job-"))


def staged(app):
    [folder] = job_dirs(app)
    return sorted(p.name for p in folder.iterdir())


def error(reply):
    assert reply.status == 400, reply
    return reply.json()["error"]


def test_start_gives_ids_and_refuses_bad_requests(app):
    first, second = (start(app, folder="a").json()["job"], start(app, folder="b").json()["job"])
    assert re.fullmatch(r"[0-9a-f]{24}", first) and re.fullmatch(r"[0-9a-f]{24}", second)
    assert first != second
    dirs = job_dirs(app)
    assert len(dirs) == 2 and all(re.fullmatch(r"folvane-job-.+", d.name) for d in dirs)
    for job in (first, second):
        assert abort(app, job).json() == {"ok": True}
    assert wait_clean(app) == []

    cases = [
        # (body, what the error holds)
        ("", "unexpected end of input"),
        ("hello", "syntax error"),
        ("[1, 2]", "type must be object, but is array"),
        ('{"zip": "yes"}', "type must be boolean, but is string"),
        ('{"folder": 3}', "type must be string, but is number"),
        ('{"folder": "' + "a" * 70000 + '"}', "(limit 64 KB)"),
    ]
    for body, message in cases:
        reply = start(app, body)
        assert message in error(reply), (body[:30], reply)
        assert job_dirs(app) == [], body[:30]

    # What follows the JSON value is not read; unknown keys are ignored.
    reply = start(app, '{"folder": "x", "other": [1]} and then ' + "z" * 100000)
    assert reply.status == 200, reply
    assert abort(app, reply.json()["job"]).json() == {"ok": True}
    # An id never issued, or none at all, still aborts.
    for query in ("?job=0123456789abcdef01234567", "?job=", ""):
        assert app.request("POST", "/api/job/abort" + query).json() == {"ok": True}
    assert wait_clean(app) == []


def test_missing_or_odd_out_dir_means_the_default_folder(app):
    for body in ("{}", json.dumps({"outDir": str(app.root / "no such folder")}),
                 json.dumps({"outDir": None, "folder": None, "zip": None})):
        job = start(app, body).json()["job"]
        assert add(app, job, "a.png", b"A").json() == {"count": 1}
        reply = finish(app, job)
        assert reply.json() == {"files": [str(app.out / "a.png")], "dir": str(app.out),
                                "note": "1 file(s) saved"}, body
        (app.out / "a.png").unlink()
    assert not (app.root / "no such folder").exists()
    assert wait_clean(app) == []


def test_display_names_counts_and_stored_names(app):
    job, out = new_job(app, folder="report - images")
    for name in ("scan", ""):
        assert error(add(app, job, name, b"data")) == "missing file name"
    names = ["x.png", "x.png", ".png", "a/b.png", "x.png", "X.png", "c\\d.PNG"]
    for count, name in enumerate(names, start=1):
        assert add(app, job, name, b"data %d" % count).json() == {"count": count}
    # An empty body is refused, leaves nothing and frees its number again.
    assert error(add(app, job, "empty.png", b"")) == "empty.png came through empty"
    assert staged(app) == ["%05d.%s" % (i, "PNG" if i == 6 else "png") for i in range(7)]
    assert add(app, job, "last.jpg", b"last").json() == {"count": 8}
    assert staged(app)[-1] == "00007.jpg"

    reply = finish(app, job)
    folder = out / "report - images"
    shown = ["x.png", "x (2).png", "document.png", "b.png", "x (3).png", "X.png", "d.PNG", "last.jpg"]
    assert reply.json() == {"files": [str(folder / n) for n in shown], "dir": str(folder),
                            "note": "8 file(s) saved"}
    assert (folder / "x (2).png").read_bytes() == b"data 2"
    assert (folder / "X.png").read_bytes() == b"data 6"
    assert error(finish(app, job)) == GONE
    assert error(add(app, job, "x.png", b"1")) == GONE
    assert wait_clean(app, out) == []


def test_folder_mode_subfolders(app):
    cases = [
        # (folder name, files, taken beforehand, published relative to the output folder)
        ("report - images", ["p1.png"], [], ["p1.png"]),
        ("", ["p1.png", "p2.png"], [], ["p1.png", "p2.png"]),
        ("report - images", ["p1.png", "p2.png"], ["report - images"],
         ["report - images (2)/p1.png", "report - images (2)/p2.png"]),
        ("report.final - images", ["p1.png", "p2.png"], [], ["report/p1.png", "report/p2.png"]),
        ("a/b: c", ["p1.png", "p2.png"], ["p1.png"], ["b_ c/p1.png", "b_ c/p2.png"]),
    ]
    for folder, names, taken, published in cases:
        job, out = new_job(app, folder=folder)
        for name in taken:
            (out / name).mkdir()
        for name in names:
            add(app, job, name, name.encode())
        reply = finish(app, job).json()
        assert reply["files"] == [str(out / p) for p in published], folder
        assert reply["dir"] == str(pathlib.Path(reply["files"][0]).parent)
        assert reply["note"] == "%d file(s) saved" % len(names)
        assert [pathlib.Path(p).read_bytes() for p in reply["files"]] == [n.encode() for n in names]
    assert wait_clean(app) == []


def test_second_of_three_failing_rolls_back(app):
    job, out = new_job(app, folder="report")
    good = make_pdf(pages=1)
    for name, data in (("a.pdf", good), ("b.pdf", b"not a PDF at all"), ("c.pdf", good)):
        assert add(app, job, name, data).status == 200
    assert error(finish(app, job)) == "the result for b.pdf didn't pass a PDF check, so it wasn't saved"
    assert files_in(out) == []
    assert error(finish(app, job)) == GONE
    assert wait_clean(app, out) == []


def test_finish_without_files_and_abort_mid_job(app):
    job, out = new_job(app)
    assert error(finish(app, job)) == "nothing was produced"
    assert error(add(app, job, "a.png", b"1")) == GONE
    job, out = new_job(app, folder="f")
    add(app, job, "a.png", b"1")
    add(app, job, "b.png", b"2")
    assert abort(app, job).json() == {"ok": True}
    assert error(add(app, job, "c.png", b"3")) == GONE
    assert error(finish(app, job)) == GONE
    assert files_in(out) == []
    assert wait_clean(app, out) == []


def entry_mtime(extra):
    """The modification time of an extended timestamp field (0x5455)."""
    at = 0
    while at + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, at)
        if tag == 0x5455:
            assert size == 5 and extra[at + 4] & 1, extra
            return struct.unpack_from("<I", extra, at + 5)[0]
        at += 4 + size
    return None


def test_zip_entries(app):
    names = ["page 1.png", "tilde~.png", "été.png", "page 1.png"]
    job, out = new_job(app, folder="report.final - images", zip=True)
    before = int(time.time())
    contents = [os.urandom(1000) + b"\0" * 50000 for _ in names]
    for name, data in zip(names, contents):
        add(app, job, name, data)
    reply = finish(app, job).json()
    after = int(time.time())
    archive = out / "report.zip"
    assert reply == {"files": [str(archive)], "dir": str(out), "note": "4 file(s) zipped"}
    assert files_in(out) == ["report.zip"]

    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["page 1.png", "tilde~.png", "été.png", "page 1 (2).png"]
        for info, data in zip(infos, contents):
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert bool(info.flag_bits & 0x800) == (info.filename not in ("page 1.png", "page 1 (2).png"))
            stamp = entry_mtime(info.extra)
            assert before <= stamp <= after, (stamp, before, after)
            # The MS-DOS time is the same moment in local time (2-second steps).
            local = datetime.datetime.fromtimestamp(stamp)
            assert info.date_time == local.replace(second=local.second // 2 * 2).timetuple()[:6]
            assert z.read(info) == data
            assert info.compress_size < len(data)
    with open(archive, "rb") as raw:
        # Each local header carries the same name, flags and timestamp.
        for info in infos:
            raw.seek(info.header_offset)
            head = raw.read(30)
            flags, method, name_size, extra_size = struct.unpack_from("<HH", head, 6) + \
                struct.unpack_from("<HH", head, 26)
            assert head[:4] == b"PK\x03\x04" and (flags, method) == (info.flag_bits, 8)
            assert raw.read(name_size).decode() == info.filename
            assert raw.read(extra_size) == info.extra
    assert subprocess.run(["unzip", "-tq", str(archive)], capture_output=True).returncode == 0
    verbose = subprocess.run(["zipinfo", "-v", str(archive)], capture_output=True, text=True,
                             check=True).stdout
    assert len(re.findall(r"compression method: +deflated", verbose)) == 4
    assert verbose.count("A subfield with ID 0x5455 (universal time) and 5 data bytes") == 4

    # One file with no folder name: document.zip, one entry.
    job, out = new_job(app, zip=True)
    add(app, job, "only.txt", b"hello")
    reply = finish(app, job).json()
    assert reply == {"files": [str(out / "document.zip")], "dir": str(out), "note": "1 file(s) zipped"}
    with zipfile.ZipFile(out / "document.zip") as z:
        assert z.namelist() == ["only.txt"] and z.read("only.txt") == b"hello"
    assert wait_clean(app, out) == []


def test_size_and_count_limits(app):
    job, out = new_job(app, folder="big")
    too_large = "these files are too large to convert in one go (limit 256.0 MB). Try fewer or smaller files"
    block = os.urandom(MIB)

    def body(size):
        for _ in range(size // MIB):
            yield block
        if size % MIB:
            yield block[:size % MIB]

    def send(size, chunked=False):
        conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=600)
        headers = {"X-Token": app.token}
        if not chunked:
            headers["Content-Length"] = str(size)
        try:
            conn.request("POST", "/api/job/add?job=%s&name=big.bin" % job, body=body(size),
                         headers=headers, encode_chunked=chunked)
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        except (BrokenPipeError, ConnectionResetError):
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    assert send(256 * MIB) == (200, {"count": 1})
    assert os.path.getsize(job_dirs(app)[0] / "00000.bin") == 256 * MIB
    for chunked in (False, True):
        assert send(256 * MIB + 1, chunked) == (400, {"error": too_large})
        assert staged(app) == ["00000.bin"]
    assert abort(app, job).json() == {"ok": True}
    assert wait_clean(app, out) == []

    job, out = new_job(app)
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=60)
    for n in range(1, 5001):
        status, reply = add(app, job, "p.png", b"x", conn)
        assert (status, reply) == (200, {"count": n})
    status, reply = add(app, job, "p.png", b"x", conn)
    assert (status, reply) == (400, {"error": "too many files in one conversion (limit 5000). Choose a page range"})
    conn.close()
    assert len(staged(app)) == 5000
    reply = finish(app, job).json()
    assert reply["note"] == "5000 file(s) saved" and len(files_in(out)) == 5000
    assert reply["files"][1] == str(out / "p (2).png") and reply["files"][-1] == str(out / "p (5000).png")
    assert wait_clean(app, out) == []


def test_eight_jobs_at_once(app):
    def run(n):
        zipped = n % 2 == 1
        job, out = new_job(app, folder="doc%d - images" % n, zip=zipped)
        datas = [os.urandom(200) * (k + 1) for k in range(6)]
        for k, data in enumerate(datas):
            assert add(app, job, "doc%d - page %d.png" % (n, k + 1), data).json() == {"count": k + 1}
        reply = finish(app, job).json()
        if zipped:
            with zipfile.ZipFile(reply["files"][0]) as z:
                return [z.read(name) for name in z.namelist()] == datas
        return [pathlib.Path(p).read_bytes() for p in reply["files"]] == datas

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(run, range(8)))
    assert wait_clean(app) == []
