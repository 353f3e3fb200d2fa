"""Split: every N pages and page extraction, all or nothing."""

import pytest

from conftest import files_in, page_texts, qpdf_check, qpdf_json
from pdfgen import make_pdf
from test_intake import wait_clean


def split(app, files, **fields):
    return app.tool("/api/split", files, list(fields.items()))


def test_every_n_pages(app):
    reply, folder = split(app, [("files", "Book.pdf", make_pdf(pages=5, outline=True))], mode="every", span="2")
    assert reply.status == 200, reply
    sub = folder / "Book - split"
    names = ["Book - page 1-2.pdf", "Book - page 3-4.pdf", "Book - page 5.pdf"]
    assert reply.json() == {"files": [str(sub / n) for n in names], "dir": str(sub),
                            "note": "3 file(s) created"}
    assert [page_texts(sub / n) for n in names] == [["Page1", "Page2"], ["Page3", "Page4"], ["Page5"]]
    for name in names:
        qpdf_check(sub / name)
    # Each part keeps the outline entries of its own pages.
    assert [o["title"] for o in qpdf_json(sub / names[1])["outlines"]] == ["Page 3", "Page 4"]
    assert wait_clean(app, folder) == []


def test_part_order_and_span_values(app):
    reply, folder = split(app, [("files", "t.pdf", make_pdf(pages=12))], span="1")
    labels = [p.rsplit(" - page ", 1)[1][:-4] for p in reply.json()["files"]]
    assert labels == ["1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"]
    three = make_pdf(pages=3)
    for span in ("", "0", "-4", "two", "1.5"):
        reply, _ = split(app, [("files", "t.pdf", three)], span=span)
        assert reply.json()["note"] == "3 file(s) created", span
    for pages, span, label in ((5, "9", "1-5"), (1, "9", "1")):
        reply, _ = split(app, [("files", "t.pdf", make_pdf(pages=pages))], span=span)
        assert [p.rsplit("/", 1)[1] for p in reply.json()["files"]] == ["t - page %s.pdf" % label]


def test_two_uploads_get_a_folder_each(app):
    pdf = make_pdf(pages=2)
    reply, folder = split(app, [("files", "a.pdf", pdf), ("files", "a.pdf", pdf)], mode="every", span="1")
    assert reply.json()["dir"] == str(folder)
    assert files_in(folder) == ["a - split", "a - split (2)",
                                "a - split (2)/a - page 1.pdf", "a - split (2)/a - page 2.pdf",
                                "a - split/a - page 1.pdf", "a - split/a - page 2.pdf"]


@pytest.mark.parametrize("pages, name, texts", [
    ("1-3, 5", "r - pages 1-3_5.pdf", ["Page1", "Page2", "Page3", "Page5"]),
    ("l, 2", "r - pages l_2.pdf", ["Page2", "Page6"]),
    ("1-l,!2-5", "r - pages 1-l_!2-5.pdf", ["Page1", "Page6"]),
    ("even,n4", "r - pages even_n4.pdf", ["Page2", "Page6"]),
    ("l-1-", "r - pages l-1-.pdf", ["Page5", "Page6"]),
])
def test_extract_pages(app, pages, name, texts):
    reply, folder = split(app, [("files", "r.pdf", make_pdf(pages=6))], mode="range", pages=pages)
    assert reply.status == 200, reply
    assert reply.json() == {"files": [str(folder / name)], "dir": str(folder), "note": "1 file(s) created"}
    assert page_texts(folder / name) == texts


def test_extract_errors_roll_back(app):
    six, two = make_pdf(pages=6), make_pdf(pages=2)
    cases = [
        ([("files", "a.pdf", six)], " \t ", "enter the pages to extract, e.g. 1-3,5"),
        ([("files", "a.pdf", six)], "1..2", 'couldn\'t read page list "1..2"'),
        ([("files", "a.pdf", six)], "!3", "the converter produced an empty file for a - pages !3.pdf"),
        ([("files", "a.pdf", six)], "50", "the converter produced an empty file for a - pages 50.pdf"),
        # The first upload's result is published, then taken back.
        ([("files", "a.pdf", six), ("files", "b.pdf", two)], "5",
         "the converter produced an empty file for b - pages 5.pdf"),
    ]
    for files, pages, message in cases:
        reply, folder = split(app, files, mode="range", pages=pages)
        assert (reply.status, reply.json()) == (400, {"error": message})
        assert files_in(folder) == []
        assert wait_clean(app, folder) == []
