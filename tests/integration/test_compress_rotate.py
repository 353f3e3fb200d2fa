"""Compress and Rotate."""

import subprocess

from conftest import files_in, page_texts, qpdf_check, qpdf_json
from pdfgen import Builder, make_pdf
from test_intake import wait_clean


def human(n):
    if n >= 1 << 30:
        return "%.1f GB" % (n / (1 << 30))
    if n >= 1 << 20:
        return "%.1f MB" % (n / (1 << 20))
    if n < 1024:
        return "%d B" % n
    return "%.0f KB" % (n / 1024)


def bloated_pdf(copies=20):
    """Pages that each carry their own copy of the same uncompressed image."""
    b = Builder("1.4")
    catalog, pages = b.reserve(), b.reserve()
    kids = []
    pixels = bytes(range(256)) * 96  # 64 x 128 RGB
    for _ in range(copies):
        image = b.stream(pixels, " /Type /XObject /Subtype /Image /Width 64 /Height 128"
                                 " /ColorSpace /DeviceRGB /BitsPerComponent 8")
        content = b.stream("q 200 0 0 400 100 100 cm /Im0 Do Q")
        kids.append(b.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                          "/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (pages, content, image)))
    b.add("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), len(kids)), pages)
    b.add("<< /Type /Catalog /Pages %d 0 R >>" % pages, catalog)
    return b.write(catalog)


def render(path):
    return subprocess.run(["pdftoppm", "-r", "30", str(path)], capture_output=True, check=True).stdout


def test_compress_publishes_the_smaller_file(app, tmp_path):
    big = bloated_pdf()
    reply, folder = app.tool("/api/compress", [("files", "scan.pdf", big)])
    assert reply.status == 200, reply
    result = folder / "scan - compressed.pdf"
    after = result.stat().st_size
    assert after < len(big) / 10
    percent = "%.0f" % (100 * (len(big) - after) / len(big))
    assert reply.json() == {"files": [str(result)], "dir": str(folder),
                            "note": "%s \u2192 %s (%s%% smaller)" % (human(len(big)), human(after), percent)}
    qpdf_check(result)
    source = tmp_path / "scan.pdf"
    source.write_bytes(big)
    assert render(result) == render(source)

    # Compressing the result again can't win: the upload itself is published.
    small = result.read_bytes()
    again, folder2 = app.tool("/api/compress", [("files", "scan.pdf", small), ("files", "b.pdf", big)])
    published = [p for p in again.json()["files"]]
    first = (folder2 / "scan - compressed.pdf").read_bytes()
    assert first == small.replace(b"%PDF-1.5", b"%PDF-1.7", 1) or first == small
    before_total = len(small) + len(big)
    after_total = len(small) + (folder2 / "b - compressed.pdf").stat().st_size
    assert again.json()["note"] == "%s \u2192 %s (%.0f%% smaller)" % (
        human(before_total), human(after_total), 100 * (before_total - after_total) / before_total)
    assert published == [str(folder2 / "scan - compressed.pdf"), str(folder2 / "b - compressed.pdf")]

    one, _ = app.tool("/api/compress", [("files", "scan.pdf", small)])
    assert one.json()["note"] == "%s \u2192 %s (already well optimized)" % (human(len(small)), human(len(small)))
    # A tiny file comes out of the optimiser larger: the note tells the size
    # of what was kept, the upload.
    tiny = make_pdf(pages=1)
    one, _ = app.tool("/api/compress", [("files", "tiny.pdf", tiny)])
    assert one.json()["note"] == "%d B \u2192 %d B (already well optimized)" % (len(tiny), len(tiny))


def page_rotations(path):
    """Each page's effective rotation, in page order, via pdfinfo."""
    out = subprocess.run(["pdfinfo", "-f", "1", "-l", "999", str(path)], capture_output=True, check=True)
    return [int(line.split()[-1]) for line in out.stdout.decode().splitlines()
            if line.startswith("Page") and "rot:" in line]


def test_rotate_turns_selected_pages(app):
    five = make_pdf(pages=5)
    turned = make_pdf(pages=2, page_extra="/Rotate 90")
    cases = [
        # (file, degrees, pages, rotations after, note)
        (turned, "270", "", [0, 0], "rotated 270\u00b0"),
        (five, "-90", "", [270] * 5, "rotated -90\u00b0"),
        (five, "45", "", [90] * 5, "rotated 90\u00b0"),
        (five, "", "", [90] * 5, "rotated 90\u00b0"),
        (five, "right", "", [90] * 5, "rotated 90\u00b0"),
        (five, "0", "", [90] * 5, "rotated 90\u00b0"),
        (turned, "360", "", [90, 90], "rotated 360\u00b0"),
        (five, "180", "2, 4-6", [0, 180, 0, 180, 180], "rotated 180\u00b0"),
        (five, "90", "l,!l", [0] * 5, "rotated 90\u00b0"),
        (five, "450", "odd", [90, 0, 90, 0, 90], "rotated 450\u00b0"),
    ]
    for pdf, degrees, pages, after, note in cases:
        reply, folder = app.tool("/api/rotate", [("files", "doc.pdf", pdf)],
                                 [("degrees", degrees), ("pages", pages)])
        assert reply.status == 200, reply
        result = folder / "doc - rotated.pdf"
        assert reply.json() == {"files": [str(result)], "dir": str(folder), "note": note}
        assert page_rotations(result) == after, (degrees, pages)
        assert page_texts(result) == ["Page%d" % n for n in range(1, len(after) + 1)]


def test_rotate_checks_the_page_list_before_anything_else(app, tmp_path):
    plain = tmp_path / "p.pdf"
    plain.write_bytes(make_pdf(pages=1))
    locked = tmp_path / "l.pdf"
    subprocess.run(["qpdf", "--encrypt", "pw", "owner", "256", "--", str(plain), str(locked)], check=True)
    reply, folder = app.tool("/api/rotate", [("files", "l.pdf", locked.read_bytes())], [("pages", "1-x")])
    assert reply.json() == {"error": 'couldn\'t read page list "1-x"'}
    reply, folder = app.tool("/api/rotate", [("files", "l.pdf", locked.read_bytes())], [("pages", "1")])
    assert reply.json() == {"error": '"l.pdf" is password-protected. Remove the password in your PDF reader '
                                     'and try again'}
    assert files_in(folder) == [] and wait_clean(app, folder) == []


def test_owner_password_files_keep_their_encryption(app, tmp_path):
    plain = tmp_path / "p.pdf"
    plain.write_bytes(make_pdf(pages=2))
    restricted = tmp_path / "r.pdf"
    subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--modify=none", "--", str(plain), str(restricted)],
                   check=True)
    for route, suffix in (("/api/rotate", "rotated"), ("/api/compress", "compressed")):
        reply, folder = app.tool(route, [("files", "r.pdf", restricted.read_bytes())])
        assert reply.status == 200, reply
        result = folder / ("r - %s.pdf" % suffix)
        assert subprocess.run(["qpdf", "--is-encrypted", str(result)]).returncode == 0, route
        assert page_texts(result) == ["Page1", "Page2"]


def test_repair_notes_follow_every_tool(app):
    from test_merge import attachment_damage
    damaged = make_pdf(pages=2, label="P", **attachment_damage())
    repaired = "attach.pdf: embedded attachments couldn't be carried over"
    cases = [
        ("/api/compress", [], None),
        ("/api/rotate", [("degrees", "90")], "rotated 90\u00b0"),
        ("/api/split", [("mode", "every"), ("span", "1")], "2 file(s) created"),
    ]
    for route, fields, summary in cases:
        reply, _ = app.tool(route, [("files", "attach.pdf", damaged)], fields)
        assert reply.status == 200, (route, reply)
        note = reply.json()["note"]
        assert note.endswith(" \u00b7 " + repaired), (route, note)
        if summary:
            assert note == summary + " \u00b7 " + repaired, (route, note)
