"""Merge end to end, with preparation and repair of the inputs."""

import concurrent.futures
import os
import subprocess
import time

import pytest

from conftest import files_in, page_texts, qpdf_check, qpdf_json
from pdfgen import make_pdf
from test_intake import wait_clean


def outline_titles(path):
    """Top-level titles with their children's titles, from qpdf --json."""
    def walk(items):
        return [(item["title"], walk(item["kids"])) for item in items]
    return walk(qpdf_json(path)["outlines"])


def test_merge_keeps_order_pages_and_outlines(app):
    a = make_pdf(pages=2, label="A", outline=True)
    b = make_pdf(pages=3, label="B")
    for first, second, name, texts in (
            (("Alpha.pdf", a), ("beta.pdf", b), "Alpha - merged.pdf", ["A1", "A2", "B1", "B2", "B3"]),
            (("beta.pdf", b), ("Alpha.pdf", a), "beta - merged.pdf", ["B1", "B2", "B3", "A1", "A2"]),
            (("Alpha.pdf", a), ("Alpha.pdf", a), "Alpha - merged.pdf", ["A1", "A2", "A1", "A2"])):
        reply, folder = app.tool("/api/merge", [("files",) + first, ("files",) + second])
        assert reply.status == 200, reply
        result = folder / name
        assert reply.json() == {"files": [str(result)], "dir": str(folder), "note": "2 files merged"}
        assert files_in(folder) == [name]
        qpdf_check(result)
        assert page_texts(result) == texts
    # The last merge: the same file twice, each copy under its own entry.
    assert outline_titles(result) == [("000.pdf", [("A 1", []), ("A 2", [])]),
                                      ("001.pdf", [("A 1", []), ("A 2", [])])]
    pages = qpdf_json(result)["pages"]
    dests = [o["destpageposfrom1"] for o in qpdf_json(result)["outlines"]]
    assert dests == [1, 3] and len(pages) == 4
    assert wait_clean(app, folder) == []


def test_merge_names_results(app):
    pdf = make_pdf(pages=1)
    reply, folder = app.tool("/api/merge", [("files", "x.pdf", pdf), ("files", "y.pdf", pdf)])
    again, _ = app.tool("/api/merge", [("files", "x.pdf", pdf), ("files", "y.pdf", pdf)], out=folder)
    dots, _ = app.tool("/api/merge", [("files", ". . ..pdf", pdf), ("files", "y.pdf", pdf)], out=folder)
    assert again.json()["files"] == [str(folder / "x - merged (2).pdf")]
    assert dots.json()["files"] == [str(folder / "document - merged.pdf")]
    assert files_in(folder) == ["document - merged.pdf", "x - merged (2).pdf", "x - merged.pdf"]


def test_merge_refusals_leave_nothing(app, tmp_path):
    pdf = make_pdf(pages=2)
    plain = tmp_path / "plain.pdf"
    plain.write_bytes(pdf)
    locked = tmp_path / "locked.pdf"
    subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", str(plain), str(locked)], check=True)
    no_tree = make_pdf(pages=1, catalog_extra="/Pages null")
    # A broken /Encrypt entry is damage, not a password.
    bad_encrypt = make_pdf(pages=1).replace(b"trailer\n<< /Size", b"trailer\n<< /Encrypt 7 /Size")
    cases = [
        ([("files", "only.pdf", pdf)], "add at least two PDFs to merge"),
        ([("files", "a.pdf", pdf), ("files", "Locked.pdf", locked.read_bytes())],
         '"Locked.pdf" is password-protected. Remove the password in your PDF reader and try again'),
        ([("files", "a.pdf", pdf), ("files", "junk.pdf", b"not a pdf at all")], None),
        ([("files", "a.pdf", pdf), ("files", "tree.pdf", no_tree)], None),
        ([("files", "a.pdf", pdf), ("files", "enc.pdf", bad_encrypt)], None),
    ]
    for files, message in cases:
        reply, folder = app.tool("/api/merge", files)
        assert reply.status == 400
        error = reply.json()["error"]
        if message is None:
            damaged = files[-1][1]
            assert error.startswith("\"%s\" is damaged or uses features Folvane can't process (" % damaged), error
        else:
            assert error == message
        assert files_in(folder) == []
        assert wait_clean(app, folder) == []


def attachment_damage():
    # The attachment's file data points at an object that isn't a stream.
    return dict(catalog_extra="/Names << /EmbeddedFiles 900 0 R /Dests 902 0 R >>",
                extra_objects={900: "<< /Names [(a.txt) 901 0 R] >>",
                               901: "<< /Type /Filespec /F (a.txt) /EF << /F 902 0 R >> >>",
                               902: "<< /Names [] >>"})


def structure_damage():
    # The structure tree is not a dictionary; pages still point into it.
    return dict(catalog_extra="/StructTreeRoot [0] /MarkInfo << /Marked true >>",
                page_extra="/StructParents 0")


def test_merge_repairs_damaged_inputs(app, tmp_path):
    good = make_pdf(pages=1, label="G")
    first = make_pdf(pages=2, label="P", **attachment_damage())
    second = make_pdf(pages=1, label="S", **structure_damage())
    reply, folder = app.tool("/api/merge", [("files", "good.pdf", good), ("files", "attach.pdf", first),
                                             ("files", "tags.pdf", second)])
    assert reply.status == 200, reply
    assert reply.json()["note"] == (
        "3 files merged \u00b7 attach.pdf: embedded attachments couldn't be carried over; "
        "tags.pdf: attachments, document metadata and accessibility tags couldn't be carried over")
    result = folder / "good - merged.pdf"
    assert page_texts(result) == ["G1", "P1", "P2", "S1"]
    qpdf_check(result)


def test_concurrent_merges_never_lose_a_result(app, tmp_path):
    pdf = make_pdf(pages=2)
    folder = tmp_path / "shared"
    folder.mkdir()

    def merge(_):
        reply, _ = app.tool("/api/merge", [("files", "same.pdf", pdf), ("files", "b.pdf", pdf)], out=folder)
        assert reply.status == 200, reply
        return reply.json()["files"][0]

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(merge, range(16)))
    assert len(set(results)) == 16
    assert len(files_in(folder)) == 16
    for path in results:
        assert len(page_texts(path)) == 4


def test_long_names_and_leftover_part_files_still_publish(app, tmp_path):
    pdfs = [make_pdf(pages=1, label="A"), make_pdf(pages=1, label="B")]
    cases = [
        # (upload name, a part file left in the output folder)
        ("\u65e5" * 82 + ".pdf", None),
        ("a" * 300 + ".pdf", None),
        ("left.pdf", "left - merged.pdf.part"),
    ]
    for number, (name, leftover) in enumerate(cases):
        out = tmp_path / str(number)
        out.mkdir()
        if leftover:
            (out / leftover).write_bytes(b"half a file")
        reply, folder = app.tool("/api/merge", [("files", name, pdfs[0]), ("files", "b.pdf", pdfs[1])], out=out)
        assert reply.status == 200, (name[:20], reply)
        published = [p for p in folder.iterdir() if not p.name.endswith(".part")]
        assert len(published) == 1
        result = published[0].name
        assert len(result.encode()) <= 250 and result.endswith(" - merged.pdf" if not leftover else " - merged (2).pdf")
        assert page_texts(published[0]) == ["A1", "B1"]


def test_a_pdf_without_readable_pages_is_damaged_not_merged(app, tmp_path):
    from pdfgen import Builder
    cases = {
        "empty tree": "<< /Type /Pages /Kids [] /Count 0 >>",
        "tree not a dictionary": "[1 2 3]",
    }
    for name, tree in cases.items():
        pdf = Builder()
        catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>")
        pdf.add(tree, number=2)
        out = tmp_path / name.replace(" ", "-")
        out.mkdir()
        reply, _ = app.tool("/api/merge", [("files", "good.pdf", make_pdf(pages=2)),
                                           ("files", "bad.pdf", pdf.write(catalog))], out=out)
        assert reply.status == 400, (name, reply)
        message = reply.json()["error"]
        assert message.startswith('"bad.pdf" is damaged or uses features Folvane can\'t process ('), message
        assert list(out.iterdir()) == []
    assert wait_clean(app) == []


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no resident size")


@pytest.mark.skipif(os.environ.get("FOLVANE_SANITIZE") == "1",
                    reason="AddressSanitizer's allocator keeps freed memory by design")
def test_memory_goes_back_after_a_large_merge(app):
    # The program stays open between conversions: what a large merge took
    # must not stay with it once the reply is out.
    small = make_pdf(pages=1)
    app.tool("/api/merge", [("files", "a.pdf", small), ("files", "b.pdf", small)])
    before = resident_mb(app.proc.pid)
    big = [("files", "%s.pdf" % n, make_pdf(pages=3000, label=n, outline=True)) for n in "ab"]
    reply, folder = app.tool("/api/merge", big)
    assert reply.status == 200, reply
    assert len(qpdf_json(folder / "a - merged.pdf")["pages"]) == 6000
    deadline = time.monotonic() + 10
    while resident_mb(app.proc.pid) > before + 15 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert resident_mb(app.proc.pid) <= before + 15
