"""Files that can't be written: the user hears the system's reason, and
nothing half-written is left anywhere."""

import signal

from conftest import Folvane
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


def test_a_folder_that_refuses_files_gets_the_save_message(app):
    import os
    import pytest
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
