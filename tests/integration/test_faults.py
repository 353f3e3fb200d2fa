"""Files that can't be written: the user hears the system's reason, and
nothing half-written is left anywhere."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import Folvane, multipart, qpdf_check
from pdfgen import make_pdf
from test_intake import wait_clean


def ignore_file_size_signal():
    # Writes past the limit then fail with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def test_a_file_size_limit_while_writing_the_result_is_reported(tmp_path):
    limit = 3 << 20
    app = Folvane(tmp_path, wrapper=["prlimit", "--fsize=%d" % limit, "--"], preexec=ignore_file_size_signal)
    try:
        half = make_pdf(pages=7000)
        assert limit // 2 < len(half) < limit
        out = tmp_path / "out-merge"
        out.mkdir()
        reply, _ = app.tool("/api/merge", [("files", "a.pdf", half), ("files", "b.pdf", half)], out=out)
        assert reply.status == 400
        message = reply.json()["error"]
        assert message.startswith("merge failed: write ") and message.endswith(": File too large"), message
        assert list(out.iterdir()) == []
        assert wait_clean(app, out) == []
        # Small work still goes through.
        small = make_pdf(pages=1)
        reply, folder = app.tool("/api/merge", [("files", "a.pdf", small), ("files", "b.pdf", small)], out=out)
        assert reply.status == 200, reply
    finally:
        app.stop()


def test_a_file_size_limit_while_writing_split_parts_is_reported(tmp_path):
    # Packed into object streams, the input fits under the limit; its pages
    # written out plainly don't.
    plain, packed = tmp_path / "plain.pdf", tmp_path / "packed.pdf"
    plain.write_bytes(make_pdf(pages=7000))
    subprocess.run(["qpdf", "--object-streams=generate", "--recompress-flate", str(plain), str(packed)], check=True)
    limit = 3 << 19
    assert packed.stat().st_size < limit < plain.stat().st_size
    app = Folvane(tmp_path / "app", wrapper=["prlimit", "--fsize=%d" % limit, "--"], preexec=ignore_file_size_signal)
    try:
        cases = [
            ([("mode", "range"), ("pages", "1-7000")], 'extract from "a.pdf" failed: write '),
            ([("mode", "every"), ("span", "7000")], 'split of "a.pdf" failed: write '),
        ]
        for fields, start in cases:
            out = tmp_path / ("out-" + fields[0][1])
            out.mkdir()
            reply, _ = app.tool("/api/split", [("files", "a.pdf", packed.read_bytes())], fields=fields, out=out)
            assert reply.status == 400
            message = reply.json()["error"]
            assert message.startswith(start) and message.endswith(": File too large"), message
            assert list(out.iterdir()) == []
        assert wait_clean(app) == []
    finally:
        app.stop()


def test_a_folder_that_refuses_files_gets_the_save_message(app):
    folder = "/sys/kernel"  # a folder no one may create files in, root included
    if not os.path.isdir(folder):
        pytest.skip("no " + folder)
    pdf = make_pdf(pages=1)
    reply, _ = app.tool("/api/merge", [("files", "a.pdf", pdf), ("files", "b.pdf", pdf)], out=folder)
    assert reply.status == 400
    assert reply.json()["error"] == (
        "couldn't save to /sys/kernel. Check that the folder exists, you can write to it and the disk "
        "isn't full. (open /sys/kernel/a - merged.pdf.part: Permission denied)")
    assert wait_clean(app) == []


def test_killed_while_publishing_leaves_whole_files_or_part_files(tmp_path):
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    # Working folders on another file system than the output: results are
    # copied there through part files, which a crash can cut in half.
    work = pathlib.Path(tempfile.mkdtemp(prefix="folvane-kill-", dir="/dev/shm"))
    out = tmp_path / "out"
    out.mkdir()
    try:
        app = Folvane(tmp_path, tmp=work)
        body, content_type = multipart([("files", "book.pdf", make_pdf(pages=500))],
                                       [("mode", "every"), ("span", "1"), ("outDir", str(out))])
        sock = socket.create_connection(("127.0.0.1", app.port), timeout=60)
        sock.sendall(("POST /api/split HTTP/1.1\r\nHost: %s\r\nX-Token: %s\r\nContent-Type: %s\r\n"
                      "Content-Length: %d\r\n\r\n" % (app.host, app.token, content_type, len(body))).encode()
                     + body)
        parts = out / "book - split"
        end = time.time() + 60
        while time.time() < end and not (parts.is_dir() and len(list(parts.iterdir())) >= 50):
            time.sleep(0.005)
        app.proc.kill()
        app.proc.wait()
        sock.close()
        left = sorted(parts.iterdir())
        assert 50 <= len(left) < 500, len(left)
        for path in left:
            if path.name.endswith(".part"):
                continue
            qpdf_check(path)  # a final name only ever holds a whole file
        # Started again, the server publishes beside what was left.
        again = Folvane(tmp_path / "again", tmp=work)
        try:
            reply, _ = again.tool("/api/split", [("files", "book.pdf", make_pdf(pages=3))],
                                  [("mode", "every"), ("span", "1")], out=out)
            assert reply.status == 200, reply
            assert reply.json()["dir"] == str(out / "book - split (2)")
        finally:
            again.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def mounted_tmpfs(path, size, read_only=False):
    """Mounts a small tmpfs at `path`; skips the test where mounting isn't allowed."""

    path.mkdir()
    options = "size=%d" % size + (",ro" if read_only else "")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("can't mount a tmpfs here: %s" % done.stderr.decode().strip())
    return path


def test_full_and_read_only_folders_name_their_cause(tmp_path):
    mounts = []
    try:
        small_tmp = mounted_tmpfs(tmp_path / "small-tmp", 3 << 20)
        mounts.append(small_tmp)
        full_out = mounted_tmpfs(tmp_path / "full-out", 1 << 20)
        mounts.append(full_out)
        read_only = mounted_tmpfs(tmp_path / "read-only", 1 << 20, read_only=True)
        mounts.append(read_only)
        half = make_pdf(pages=4000)  # about 1.1 MB
        pair = [("files", "a.pdf", half), ("files", "b.pdf", half)]
        saving = "couldn't save to %s. Check that the folder exists, you can write to it and the disk isn't full. (%s)"

        # The working folder fills up while the merged file is written.
        app = Folvane(tmp_path / "one", tmp=small_tmp)
        try:
            out = tmp_path / "out-one"
            out.mkdir()
            reply, _ = app.tool("/api/merge", pair, out=out)
            message = reply.json()["error"]
            assert message.startswith("merge failed: write ") and message.endswith(": No space left on device"), message
            assert list(out.iterdir()) == [] and wait_clean(app) == []
        finally:
            app.stop()

        # The output folder is full, or read-only: nothing half-written stays.
        app = Folvane(tmp_path / "two")
        try:
            reply, _ = app.tool("/api/merge", pair, out=full_out)
            assert reply.json()["error"] == saving % (
                full_out, "write %s/a - merged.pdf.part: No space left on device" % full_out)
            assert list(full_out.iterdir()) == []
            reply, _ = app.tool("/api/merge", pair, out=read_only)
            assert reply.json()["error"] == saving % (
                read_only, "open %s/a - merged.pdf.part: Read-only file system" % read_only)
            assert wait_clean(app) == []
        finally:
            app.stop()
    finally:
        for path in reversed(mounts):
            subprocess.run(["umount", str(path)])
