#!/usr/bin/env python3
"""Writes the Compress benchmark's input PDFs into a folder.

  duplicated.pdf  100 pages; each page embeds its own copy of the same
                  TrueType font program and the same JPEG image
  text.pdf        400 pages of generated text
  scanned.pdf     30 pages, each one full-page JPEG

Needs python3 and pdftoppm (to make the JPEGs).
Usage: compress_fixtures.py FOLDER
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


class PdfWriter:
    """Just enough of a PDF writer: numbered objects and a classic xref."""

    def __init__(self):
        self.objects = []

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def set(self, num, body):
        self.objects[num - 1] = body if isinstance(body, bytes) else body.encode("latin-1")

    def add(self, body):
        num = self.reserve()
        self.set(num, body)
        return num

    def add_stream(self, entries, data):
        head = "<< %s /Length %d >>\nstream\n" % (entries, len(data))
        return self.add(head.encode("latin-1") + data + b"\nendstream")

    def write(self, path, root):
        out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for num, body in enumerate(self.objects, 1):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for offset in offsets:
            out += b"%010d 00000 n \n" % offset
        out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
            len(self.objects) + 1, root, xref)
        with open(path, "wb") as f:
            f.write(out)


def add_pages(pdf, page_refs, pages_num):
    kids = " ".join("%d 0 R" % n for n in page_refs)
    pdf.set(pages_num, "<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(page_refs)))
    return pdf.add("<< /Type /Catalog /Pages %d 0 R >>" % pages_num)


WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud "
         "exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute irure "
         "in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint "
         "occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim id est "
         "laborum report figure table section analysis result method value sample").split()


def text_lines(rng, count):
    lines = []
    for _ in range(count):
        words = [rng.choice(WORDS) for _ in range(rng.randint(9, 13))]
        lines.append(" ".join(words).capitalize() + ".")
    return lines


def text_page_content(rng, number):
    parts = ["BT /F2 16 Tf 72 740 Td (Section %d) Tj ET" % number, "BT /F1 10 Tf 12 TL 72 712 Td"]
    for line in text_lines(rng, 52):
        parts.append("(%s) '" % line)
    parts.append("ET")
    parts.append("0.6 w 72 90 m 540 90 l S")
    parts.append("BT /F1 8 Tf 300 70 Td (%d) Tj ET" % number)
    return ("\n".join(parts) + "\n").encode("latin-1")


def write_text_pdf(path, pages, seed=1):
    """Text pages the way a typical producer writes them: Flate at level 6."""
    rng = random.Random(seed)
    pdf = PdfWriter()
    pages_num = pdf.reserve()
    f1 = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    f2 = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold "
                 "/Encoding /WinAnsiEncoding >>")
    resources = pdf.add("<< /Font << /F1 %d 0 R /F2 %d 0 R >> >>" % (f1, f2))
    refs = []
    for number in range(1, pages + 1):
        data = zlib.compress(text_page_content(rng, number), 6)
        contents = pdf.add_stream("/Filter /FlateDecode", data)
        refs.append(pdf.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            "/Resources %d 0 R /Contents %d 0 R >>"
                            % (pages_num, resources, contents)))
    pdf.write(path, add_pages(pdf, refs, pages_num))


def jpeg_size(data):
    """Width and height from a JPEG's start-of-frame marker."""
    at = 2
    while at < len(data):
        if data[at] != 0xFF:
            raise ValueError("not a JPEG marker")
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise ValueError("no start-of-frame marker")


def render_jpegs(folder, pages, dpi, quality, seed):
    """JPEG pictures of text pages, like a scanner would make."""
    source = os.path.join(folder, "source.pdf")
    write_text_pdf(source, pages, seed)
    prefix = os.path.join(folder, "page")
    subprocess.run(["pdftoppm", "-jpeg", "-jpegopt", "quality=%d" % quality, "-r", str(dpi),
                    source, prefix], check=True)
    names = sorted(n for n in os.listdir(folder) if n.startswith("page") and n.endswith(".jpg"))
    result = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            result.append(f.read())
    return result


def add_jpeg(pdf, data):
    width, height = jpeg_size(data)
    return pdf.add_stream("/Type /XObject /Subtype /Image /Width %d /Height %d "
                          "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"
                          % (width, height), data)


def write_scanned_pdf(path, folder, pages):
    pdf = PdfWriter()
    pages_num = pdf.reserve()
    refs = []
    for data in render_jpegs(folder, pages, 150, 85, seed=3):
        image = add_jpeg(pdf, data)
        contents = pdf.add_stream("", b"q 612 0 0 792 0 0 cm /Im0 Do Q\n")
        refs.append(pdf.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            "/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                            % (pages_num, image, contents)))
    pdf.write(path, add_pages(pdf, refs, pages_num))


def write_duplicated_pdf(path, folder, copies):
    """Each page carries its own font program and image objects, as when pages
    made one by one are glued together."""
    with open(FONT, "rb") as f:
        font_program = f.read()
    font_data = zlib.compress(font_program, 6)
    image_data = render_jpegs(folder, 1, 90, 90, seed=5)[0]
    widths = " ".join(["600"] * 95)
    pdf = PdfWriter()
    pages_num = pdf.reserve()
    refs = []
    for number in range(1, copies + 1):
        program = pdf.add_stream("/Length1 %d /Filter /FlateDecode" % len(font_program), font_data)
        descriptor = pdf.add("<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 "
                             "/FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 "
                             "/Descent -236 /CapHeight 729 /StemV 80 /FontFile2 %d 0 R >>"
                             % program)
        font = pdf.add("<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 "
                       "/LastChar 126 /Widths [%s] /FontDescriptor %d 0 R "
                       "/Encoding /WinAnsiEncoding >>" % (widths, descriptor))
        image = add_jpeg(pdf, image_data)
        text = ("q 400 0 0 518 106 180 cm /Im1 Do Q\n"
                "BT /F1 24 Tf 72 730 Td (Copy %d of the page) Tj ET\n" % number).encode("latin-1")
        contents = pdf.add_stream("", text)
        refs.append(pdf.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            "/Resources << /Font << /F1 %d 0 R >> /XObject << /Im1 %d 0 R >> >> "
                            "/Contents %d 0 R >>" % (pages_num, font, image, contents)))
    pdf.write(path, add_pages(pdf, refs, pages_num))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compress_fixtures.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(FONT):
        sys.exit(FONT + " is missing (apt-get install fonts-dejavu-core)")
    with tempfile.TemporaryDirectory() as work:
        write_duplicated_pdf(os.path.join(folder, "duplicated.pdf"), work, 100)
    with tempfile.TemporaryDirectory() as work:
        write_scanned_pdf(os.path.join(folder, "scanned.pdf"), work, 30)
    write_text_pdf(os.path.join(folder, "text.pdf"), 400)

if __name__ == "__main__":
    main()
