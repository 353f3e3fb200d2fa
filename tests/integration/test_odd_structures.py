"""Odd but readable structures: what qpdf itself carries through, every
route carries through too."""

import subprocess

from conftest import qpdf_check
from pdfgen import Builder, make_pdf
from test_intake import wait_clean

FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def one_page(resources, contents):
    """A one-page PDF; `resources` and `contents` are raw entries, with object
    5 the font, 6 the page's text and 7 to 9 free for the oddities."""
    b = Builder()
    b.add(FONT, 5)
    b.stream("BT /F1 24 Tf 72 700 Td (Odd) Tj ET", number=6)
    return b


def odd_files():
    files = {}
    b = one_page(None, None)
    b.stream("", extra=" /Font << /F1 5 0 R >>", number=7)
    files["resources as a stream"] = (b, "/Resources 7 0 R /Contents 6 0 R")
    b = one_page(None, None)
    b.add("<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>", 7)
    files["XObject entry a dictionary"] = (b, "/Resources << /Font << /F1 5 0 R >> /XObject << /Meta6 7 0 R >> >> "
                                              "/Contents 6 0 R")
    b = one_page(None, None)
    b.add("<< /Note (not a stream) >>", 7)
    files["content part a dictionary"] = (b, "/Resources << /Font << /F1 5 0 R >> >> /Contents [6 0 R 7 0 R]")
    b = one_page(None, None)
    files["font category an integer"] = (b, "/Resources << /Font 9 >> /Contents 6 0 R")
    out = {}
    for name, (b, page) in files.items():
        b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] %s >>" % page, 3)
        b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", 2)
        b.add("<< /Type /Catalog /Pages 2 0 R >>", 1)
        out[name] = b.write(1)
    return out


def pages_of(path):
    return int(subprocess.run(["qpdf", "--show-npages", str(path)], capture_output=True, text=True).stdout)


def test_every_route_converts_what_qpdf_converts(app, tmp_path):
    routes = [
        ("/api/merge", [], 2),
        ("/api/split", [("mode", "every"), ("span", "1")], 1),
        ("/api/compress", [], 1),
        ("/api/rotate", [("degrees", "90")], 1),
    ]
    for name, data in odd_files().items():
        source = tmp_path / "source.pdf"
        source.write_bytes(data)
        rotated = subprocess.run(["qpdf", "--rotate=+90", str(source), str(tmp_path / "qpdf.pdf")])
        assert rotated.returncode in (0, 3), name
        for route, fields, pages in routes:
            files = [("files", "odd.pdf", data)]
            if route == "/api/merge":
                files.append(("files", "plain.pdf", make_pdf(pages=1)))
            reply, folder = app.tool(route, files, fields)
            assert reply.status == 200, (name, route, reply)
            results = reply.json()["files"]
            assert results and all(pages_of(path) == pages for path in results), (name, route)
    assert wait_clean(app) == []
