"""Images to PDF end to end: every format and colour kind drawn as it
should be, data carried over as it came, pages sized and placed, turned
photos upright, and every refusal with its message and nothing left behind."""

import base64
import json
import pathlib
import re
import struct
import subprocess
import tempfile
import zlib

from PIL import Image

from conftest import files_in, qpdf_check
from imagegen import (GREY, GREY_ALPHA, PALETTE, RGB, RGBA, blank_png, encode, exif_orientation, png,
                      png_header_only, quadrants, rgb_png_with_data, stored_for)
from test_intake import wait_clean

RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)
Q = (RED, GREEN, BLUE, WHITE)


def read_ppm(path):
    data = pathlib.Path(path).read_bytes()
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    width, height = int(match.group(1)), int(match.group(2))
    pixels = data[match.end():]
    return width, height, lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])


def render(pdf, dpi=72):
    """Every page rendered on white paper: (width, height, pixel(x, y)) each."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["pdftoppm", "-r", str(dpi), str(pdf), folder + "/p"], check=True)
        return [read_ppm(p) for p in sorted(pathlib.Path(folder).glob("p-*.ppm"))]


def quadrant_colors(page):
    width, height, pixel = page
    return [pixel(width * fx // 4, height * fy // 4) for fx, fy in ((1, 1), (3, 1), (1, 3), (3, 3))]


def close(seen, expected, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(seen, expected))


def over_white(color, alpha):
    return tuple(round(c * alpha / 255 + 255 * (1 - alpha / 255)) for c in color)


def qpdf_objects(path):
    out = subprocess.run(["qpdf", "--json", "--json-stream-data=inline", "--decode-level=none", str(path)], capture_output=True, check=True)
    return json.loads(out.stdout)["qpdf"][1]


def pages_of(path):
    """(MediaBox, content text, image dictionary) of each page."""
    objects = qpdf_objects(path)
    out = subprocess.run(["qpdf", "--json", "--json-key=pages", str(path)], capture_output=True, check=True)
    result = []
    for page in json.loads(out.stdout)["pages"]:
        page_dict = objects["obj:" + page["object"]]["value"]
        content = objects["obj:" + page["contents"][0]]["stream"]
        image_ref = page_dict["/Resources"]["/XObject"]["/Im0"]
        result.append((page_dict["/MediaBox"], base64.b64decode(content["data"]).decode(),
                       objects["obj:" + image_ref]["stream"]["dict"], image_ref))
    return result


def stream_data(path, ref, filtered=True):
    flag = "--filtered-stream-data" if filtered else "--raw-stream-data"
    number = ref.split()[0]
    return subprocess.run(["qpdf", "--show-object=" + number, flag, str(path)], capture_output=True,
                          check=True).stdout


def cm_matrix(content):
    return [float(v) for v in re.search(r"q ([-\d. ]+) cm /Im0 Do Q", content).group(1).split()]


def grid(width, height, sample):
    """Pixels of a quadrant picture: sample(quadrant index) per pixel."""
    return [[sample((y >= height // 2) * 2 + (x >= width // 2)) for x in range(width)] for y in range(height)]


def png_kinds():
    w, h = 32, 16
    to16 = lambda c: tuple(v * 257 for v in c)  # noqa: E731
    grey_levels = (0, 90, 170, 255)
    palette = [RED, GREEN, BLUE, WHITE]
    half = 128
    return [
        # (label, file bytes, expected colours of the four quadrants)
        ("grey 1-bit", png(grid(w, h, lambda q: (q % 2,)), GREY, 1), [BLACK, WHITE, BLACK, WHITE]),
        ("grey 8-bit", png(grid(w, h, lambda q: (grey_levels[q],)), GREY, 8), [(g,) * 3 for g in grey_levels]),
        ("grey 16-bit", png(grid(w, h, lambda q: (grey_levels[q] * 257,)), GREY, 16),
         [(g,) * 3 for g in grey_levels]),
        ("rgb 8-bit", png(grid(w, h, lambda q: Q[q]), RGB, 8), list(Q)),
        ("rgb 16-bit", png(grid(w, h, lambda q: to16(Q[q])), RGB, 16), list(Q)),
        ("rgb in many IDAT chunks", png(grid(w, h, lambda q: Q[q]), RGB, 8, split=7), list(Q)),
        ("palette 4-bit", png(grid(w, h, lambda q: (q,)), PALETTE, 4, palette=palette), list(Q)),
        ("palette 8-bit, one entry half transparent",
         png(grid(w, h, lambda q: (q,)), PALETTE, 8, palette=palette, trns=bytes([half])),
         [over_white(RED, half), GREEN, BLUE, WHITE]),
        ("grey and alpha 8-bit", png(grid(w, h, lambda q: (0, (255, half, 0, 255)[q])), GREY_ALPHA, 8),
         [BLACK, over_white(BLACK, half), WHITE, BLACK]),
        ("rgba 8-bit", png(grid(w, h, lambda q: Q[q] + ((half, 255, 0, 255)[q],)), RGBA, 8),
         [over_white(RED, half), GREEN, WHITE, WHITE]),
        ("rgba 16-bit", png(grid(w, h, lambda q: to16(Q[q]) + ((half * 257, 65535, 0, 65535)[q],)), RGBA, 16),
         [over_white(RED, half), GREEN, WHITE, WHITE]),
        ("rgb interlaced", png(grid(w, h, lambda q: Q[q]), RGB, 8, interlaced=True), list(Q)),
        ("rgba 16-bit interlaced",
         png(grid(w, h, lambda q: to16(Q[q]) + ((half * 257, 65535, 65535, 65535)[q],)), RGBA, 16, interlaced=True),
         [over_white(RED, half), GREEN, BLUE, WHITE]),
        ("grey 2-bit interlaced", png(grid(w, h, lambda q: (q,)), GREY, 2, interlaced=True),
         [(0,) * 3, (85,) * 3, (170,) * 3, WHITE]),
        ("rgb with a transparent colour", png(grid(w, h, lambda q: Q[q]), RGB, 8, trns=struct.pack(">HHH", *GREEN)),
         [RED, WHITE, BLUE, WHITE]),
    ]


def other_kinds():
    image = quadrants()
    rgba = image.convert("RGBA")
    rgba.putalpha(Image.new("L", image.size, 255))
    rgba.paste((255, 0, 0, 128), (0, 0, 16, 8))
    # The GIF's transparent entry is black, so a lost transparency shows.
    gif = Image.new("P", image.size)
    gif.putpalette(list(RED + GREEN + BLUE + BLACK) + [0] * 756)
    gif.paste(0, (0, 0, 16, 8)), gif.paste(1, (16, 0, 32, 8)), gif.paste(2, (0, 8, 16, 16))
    gif.paste(3, (16, 8, 32, 16))
    later = Image.new("RGB", image.size, (0, 0, 0))
    grey = image.convert("L")
    return [
        ("jpeg rgb", encode(image, "JPEG", quality=95), list(Q), 40),
        ("jpeg grey", encode(grey, "JPEG", quality=95), [(grey.getpixel(p),) * 3 for p in
                                                          ((8, 4), (24, 4), (8, 12), (24, 12))], 40),
        # Poppler draws inks as print does; stored the other way round they
        # would come out near their opposites.
        ("jpeg cmyk (Adobe, inverted)", encode(image.convert("CMYK"), "JPEG", quality=95),
         [(236, 27, 36), (20, 124, 71), (46, 49, 145), WHITE], 40),
        ("gif, part transparent", encode(gif, "GIF", transparency=3), [RED, GREEN, BLUE, WHITE], 2),
        ("gif, first frame of two", encode(image, "GIF", save_all=True, append_images=[later]), list(Q), 2),
        ("bmp 24-bit", encode(image, "BMP"), list(Q), 2),
        ("bmp 8-bit palette", encode(image.quantize(4), "BMP"), list(Q), 2),
        ("tiff rgb lzw", encode(image, "TIFF", compression="tiff_lzw"), list(Q), 2),
        ("tiff rgba", encode(rgba, "TIFF"), [over_white(RED, 128), GREEN, BLUE, WHITE], 2),
        ("webp lossless rgba", encode(rgba, "WEBP", lossless=True), [over_white(RED, 128), GREEN, BLUE, WHITE], 2),
        ("webp lossy", encode(image, "WEBP", quality=95), list(Q), 40),
        ("webp, first frame of two", encode(image, "WEBP", lossless=True, save_all=True, append_images=[later]),
         list(Q), 2),
    ]


def test_every_format_and_colour_kind_draws_as_it_should(app):
    cases = [(label, data, colors, 2) for label, data, colors in png_kinds()] + other_kinds()
    files = [("files", "%02d.img" % n, data) for n, (_, data, _, _) in enumerate(cases)]
    reply, folder = app.tool("/api/images-to-pdf", files)
    assert reply.status == 200, reply
    result = folder / ("00 + %d more.pdf" % (len(cases) - 1))
    assert reply.json() == {"files": [str(result)], "dir": str(folder),
                            "note": "%d image(s) \u2192 1 PDF" % len(cases)}
    qpdf_check(result)
    pages = render(result)
    assert len(pages) == len(cases)
    for (label, _, expected, tolerance), page in zip(cases, pages):
        assert page[:2] == (32, 16), label
        seen = quadrant_colors(page)
        assert all(close(s, e, tolerance) for s, e in zip(seen, expected)), (label, seen, expected)
    assert files_in(folder) == [result.name]
    assert wait_clean(app, folder) == []


def test_jpeg_bytes_are_embedded_as_they_came_and_png_data_carried_over(app, tmp_path):
    image = quadrants(64, 32)
    jpegs = [encode(image, "JPEG", quality=90), encode(image.convert("L"), "JPEG"),
             encode(image.convert("CMYK"), "JPEG"), encode(image, "JPEG", progressive=True, exif=exif_orientation(6))]
    rgb16 = grid(32, 16, lambda q: tuple(v * 257 ^ q for v in Q[q]))
    alpha16 = grid(32, 16, lambda q: tuple(v * 257 for v in Q[q]) + (1000 * q + 7,))
    pngs = [png(rgb16, RGB, 16, split=50), png(alpha16, RGBA, 16)]
    files = [("files", "j%d.jpg" % n, data) for n, data in enumerate(jpegs)]
    files += [("files", "p%d.png" % n, data) for n, data in enumerate(pngs)]
    reply, folder = app.tool("/api/images-to-pdf", files)
    assert reply.status == 200, reply
    result = folder / "j0 + 5 more.pdf"

    subprocess.run(["pdfimages", "-all", str(result), str(tmp_path / "x")], check=True)
    extracted = sorted(tmp_path.glob("x-*.jpg"))
    assert [p.read_bytes() for p in extracted] == jpegs

    pages = pages_of(result)
    jpeg_dicts = [d for _, _, d, _ in pages[:4]]
    assert [(d["/Filter"], d["/ColorSpace"], d.get("/Decode")) for d in jpeg_dicts] == [
        ("/DCTDecode", "/DeviceRGB", None), ("/DCTDecode", "/DeviceGray", None),
        ("/DCTDecode", "/DeviceCMYK", [1, 0, 1, 0, 1, 0, 1, 0]), ("/DCTDecode", "/DeviceRGB", None)]

    # The 16-bit RGB PNG: its compressed data as it was, read with PNG predictors.
    _, _, rgb_dict, rgb_ref = pages[4]
    assert rgb_dict["/DecodeParms"] == {"/BitsPerComponent": 16, "/Colors": 3, "/Columns": 32, "/Predictor": 15}
    assert stream_data(result, rgb_ref, filtered=False) == idat_data(pngs[0])
    # 16-bit with alpha: colour and soft mask keep every bit.
    _, _, alpha_dict, alpha_ref = pages[5]
    assert alpha_dict["/BitsPerComponent"] == 16
    colour = stream_data(result, alpha_ref)
    mask = stream_data(result, alpha_dict["/SMask"])
    assert colour == b"".join(struct.pack(">HHH", *p[:3]) for row in alpha16 for p in row)
    assert mask == b"".join(struct.pack(">H", p[3]) for row in alpha16 for p in row)


def idat_data(data):
    out, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            out += data[at + 8:at + 8 + length]
        at += 12 + length
    return out


def test_turned_photos_come_out_upright(app, tmp_path):
    upright = quadrants(64, 32)
    cases = []
    for orientation in range(0, 10):
        stored = stored_for(upright, orientation if 1 <= orientation <= 8 else 1)
        cases.append(("jpeg %d" % orientation, encode(stored, "JPEG", quality=95,
                                                      exif=exif_orientation(orientation))))
    cases.append(("tiff 6", encode(stored_for(upright, 6), "TIFF", tiffinfo={274: 6})))
    cases.append(("webp 8", encode(stored_for(upright, 8), "WEBP", lossless=True, exif=exif_orientation(8))))
    cases.append(("png 5", encode(stored_for(upright, 5), "PNG", exif=exif_orientation(5))))
    for form, size in (("fit", (64, 32)), ("A4", (595, 842))):
        reply, folder = app.tool("/api/images-to-pdf", [("files", label + ".x", data) for label, data in cases],
                                 [("pageSize", form)])
        assert reply.status == 200, reply
        pages = render(folder / "jpeg 0 + 12 more.pdf")
        for (label, _), page in zip(cases, pages):
            assert page[:2] == size, (form, label)
            if form == "A4":
                # The upright 2:1 picture, as wide as 0.92 of the page, centred.
                width, height, pixel = page
                page = (548, 274, lambda x, y, pixel=pixel: pixel(24 + x, 284 + y))
            seen = quadrant_colors(page)
            assert all(close(s, e, 40) for s, e in zip(seen, Q)), (form, label, seen)
    jpeg_files = [data for label, data in cases if label.startswith("jpeg")]
    subprocess.run(["pdfimages", "-all", str(folder / "jpeg 0 + 12 more.pdf"), str(tmp_path / "x")], check=True)
    assert [p.read_bytes() for p in sorted(tmp_path.glob("x-*.jpg"))] == jpeg_files


def test_page_sizes_and_placement(app):
    wide = encode(quadrants(40, 20), "PNG")
    tall = encode(quadrants(20, 40), "PNG")
    turned = encode(quadrants(40, 20), "JPEG", exif=exif_orientation(6))  # upright 20 x 40
    cases = [
        # (pageSize, image, MediaBox, cm matrix)
        ("A4", wide, [0, 0, 595, 842], [547.4, 0, 0, 273.7, 23.8, 284.15]),
        ("A4", tall, [0, 0, 595, 842], [387.32, 0, 0, 774.64, 103.84, 33.68]),
        ("Letter", tall, [0, 0, 612, 792], [364.32, 0, 0, 728.64, 123.84, 31.68]),
        ("Letter", turned, [0, 0, 612, 792], [0, -728.64, 364.32, 0, 123.84, 760.32]),
        ("fit", turned, [0, 0, 20, 40], [0, -40, 20, 0, 0, 40]),
        ("a4", wide, [0, 0, 40, 20], [40, 0, 0, 20, 0, 0]),
        ("", tall, [0, 0, 20, 40], [20, 0, 0, 40, 0, 0]),
    ]
    for size, image, media_box, matrix in cases:
        reply, folder = app.tool("/api/images-to-pdf", [("files", "pic.png", image)], [("pageSize", size)])
        assert reply.status == 200, reply
        [(box, content, _, _)] = pages_of(folder / "pic.pdf")
        assert [float(v) for v in box] == media_box, size
        assert cm_matrix(content) == [round(v, 4) for v in matrix], (size, content)


def test_names_and_refusals(app):
    pic = encode(quadrants(), "PNG")
    jpeg = encode(quadrants(), "JPEG")
    # A JPEG whose frame header claims 20001 x 10000 pixels.
    sof = re.search(rb"\xff\xc0..\x08", jpeg, re.S).end()
    huge_jpeg = jpeg[:sof] + struct.pack(">HH", 10000, 20001) + jpeg[sof + 4:]
    huge_gif = b"GIF89a" + struct.pack("<HH", 20001, 10000) + b"\x00\x00\x00" + b";"
    bad_crc = bytearray(pic)
    bad_crc[-20] ^= 0xff  # inside the image data
    # Whole chunks around image data a PDF reader couldn't unpack.
    rows = [b"\0" + bytes(range(12)), b"\0" + bytes(range(12, 24))]
    packed = bytearray(zlib.compress(b"".join(rows)))
    packed[4] ^= 0x55
    broken_data = {
        "damaged": bytes(packed),
        "a row short": zlib.compress(rows[0]),
        "a row long": zlib.compress(b"".join(rows + rows[:1])),
        "filter type 7": zlib.compress(b"\7" + rows[0][1:] + rows[1]),
        "no stream end": zlib.compress(b"".join(rows))[:-6],
    }
    too_big = "\"%s\" is 20001\u00d710000 pixels, which is too large. Resize it below 200 megapixels"
    readable = "\"%s\" isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)"
    cases = [
        # (files, pageSize, result name or error)
        ([("files", "Holiday.jpg", pic)], "fit", "Holiday.pdf"),
        ([("files", "a/b\\Trip.webp", encode(quadrants(), "WEBP")), ("files", "x.png", pic),
          ("files", "y.gif", encode(quadrants(), "GIF"))], "A4", "Trip + 2 more.pdf"),
        ([("files", "limit.png", blank_png(20000, 10000))], "fit", "limit.pdf"),
        ([("files", "ok.png", pic), ("files", "notes.png", b"just some text\n")], "fit", readable % "notes.png"),
        ([("files", "empty.jpg", b"")], "fit", readable % "empty.jpg"),
        ([("files", "wide.png", png_header_only(20001, 10000))], "fit", too_big % "wide.png"),
        ([("files", "wide.jpg", huge_jpeg)], "fit", too_big % "wide.jpg"),
        ([("files", "wide.gif", huge_gif)], "fit", too_big % "wide.gif"),
        ([("files", "cut.gif", encode(quadrants(), "GIF")[:60])], "fit", None),
        ([("files", "bad.png", bytes(bad_crc))], "fit",
         "couldn't convert images: \"bad.png\": the PNG IDAT chunk is damaged (CRC mismatch)"),
        ([("files", "cut.png", pic[:-30])], "fit",
         "couldn't convert images: \"cut.png\": the PNG data is cut short"),
    ] + [
        ([("files", "x.png", rgb_png_with_data(4, 2, data))], "fit",
         "couldn't convert images: \"x.png\": the PNG image data is damaged")
        for data in broken_data.values()
    ] + [([("files", "whole.png", rgb_png_with_data(4, 2, zlib.compress(b"".join(rows))))], "fit", "whole.pdf")]
    for files, size, expected in cases:
        reply, folder = app.tool("/api/images-to-pdf", files, [("pageSize", size)])
        if expected is not None and expected.endswith(".pdf"):
            assert reply.status == 200, reply
            assert reply.json()["files"] == [str(folder / expected)]
            assert reply.json()["note"] == "%d image(s) \u2192 1 PDF" % len(files)
            assert files_in(folder) == [expected]
            qpdf_check(folder / expected)
        else:
            assert reply.status == 400, reply
            error = reply.json()["error"]
            if expected is None:
                assert error.startswith("couldn't read \"cut.gif\": gif: "), error
            else:
                assert error == expected
            assert files_in(folder) == []
        assert wait_clean(app, folder) == []
    # The accepted 200-megapixel image: one point per pixel.
    [(box, _, image, _)] = pages_of(pathlib.Path(app.root).glob("out-*/limit.pdf").__next__())
    assert [float(v) for v in box] == [0, 0, 20000, 10000]
    assert (image["/Width"], image["/Height"]) == (20000, 10000)


def test_colour_profiles_travel_with_the_image(app):
    from PIL import ImageCms
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    lab = ImageCms.ImageCmsProfile(ImageCms.createProfile("LAB")).tobytes()
    image = quadrants()
    rgba = image.convert("RGBA")
    cases = [
        # (image, the profile the PDF should carry, or None for a plain colour space)
        (encode(image, "JPEG", icc_profile=srgb), srgb),
        (encode(image, "PNG", icc_profile=srgb), srgb),
        (encode(rgba, "PNG", icc_profile=srgb), srgb),
        (encode(image.convert("L"), "JPEG", icc_profile=srgb), None),  # a colour profile on grey
        (encode(image, "JPEG", icc_profile=lab), None),
    ]
    reply, folder = app.tool("/api/images-to-pdf", [("files", "%d.x" % n, data) for n, (data, _) in enumerate(cases)])
    assert reply.status == 200, reply
    result = folder / "0 + 4 more.pdf"
    for (_, profile), (_, _, image_dict, _) in zip(cases, pages_of(result)):
        space = image_dict["/ColorSpace"]
        if profile is None:
            assert isinstance(space, str), space
            continue
        assert space[0] == "/ICCBased"
        assert stream_data(result, space[1]) == profile
    qpdf_check(result)
