"""Small PDFs written by hand for the tests, so every byte is known."""

import zlib


def _pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


class Builder:
    """Collects numbered objects and writes them with a correct xref table."""

    def __init__(self, version="1.4"):
        self.version = version
        self.objects = {}
        self.next = 1

    def reserve(self):
        number = self.next
        self.next += 1
        return number

    def add(self, body, number=None):
        if number is None:
            number = self.reserve()
        self.objects[number] = body.encode("latin-1") if isinstance(body, str) else body
        return number

    def stream(self, data, extra="", compress=False, number=None):
        if isinstance(data, str):
            data = data.encode("latin-1")
        if compress:
            data = zlib.compress(data)
            extra += " /Filter /FlateDecode"
        head = ("<< /Length %d%s >>\nstream\n" % (len(data), extra)).encode("latin-1")
        return self.add(head + data + b"\nendstream", number)

    def write(self, root, path=None, trailer_extra=""):
        out = bytearray(("%%PDF-%s\n%%\xe2\xe3\xcf\xd3\n" % self.version).encode("latin-1"))
        offsets = {}
        for number in sorted(self.objects):
            offsets[number] = len(out)
            out += b"%d 0 obj\n" % number + self.objects[number] + b"\nendobj\n"
        size = max(self.objects) + 1
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % size
        for number in range(1, size):
            if number in offsets:
                out += b"%010d 00000 n \n" % offsets[number]
            else:
                out += b"0000000000 65535 f \n"
        out += ("trailer\n<< /Size %d /Root %d 0 R%s >>\nstartxref\n%d\n%%%%EOF\n"
                % (size, root, trailer_extra, xref)).encode("latin-1")
        if path is not None:
            with open(path, "wb") as f:
                f.write(out)
        return bytes(out)


def make_pdf(path=None, pages=3, label="Page", outline=False, version="1.4", catalog_extra="",
             page_extra="", extra_objects=None):
    """A PDF of `pages` pages; page n shows "<label> n". With `outline`, one
    outline entry per page titled "<label> n". `catalog_extra` and
    `page_extra` are raw dictionary entries; `extra_objects` maps object
    numbers to raw bodies (for objects those entries refer to)."""
    b = Builder(version)
    catalog = b.reserve()
    pages_obj = b.reserve()
    font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    page_numbers = []
    for n in range(1, pages + 1):
        content = b.stream("BT /F1 36 Tf 72 700 Td %s Tj ET" % _pdf_string("%s %d" % (label, n)))
        page = b.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                     "/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R %s >>"
                     % (pages_obj, font, content, page_extra))
        page_numbers.append(page)
    kids = " ".join("%d 0 R" % p for p in page_numbers)
    b.add("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages), pages_obj)
    outline_entry = ""
    if outline and pages:
        root_outline = b.reserve()
        items = [b.reserve() for _ in page_numbers]
        for i, (item, page) in enumerate(zip(items, page_numbers)):
            links = ""
            if i > 0:
                links += " /Prev %d 0 R" % items[i - 1]
            if i + 1 < len(items):
                links += " /Next %d 0 R" % items[i + 1]
            b.add("<< /Title %s /Parent %d 0 R /Dest [%d 0 R /XYZ 0 792 0]%s >>"
                  % (_pdf_string("%s %d" % (label, i + 1)), root_outline, page, links), item)
        b.add("<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>"
              % (items[0], items[-1], len(items)), root_outline)
        outline_entry = " /Outlines %d 0 R" % root_outline
    for number, body in (extra_objects or {}).items():
        b.add(body, number)
        b.next = max(b.next, number + 1)
    b.add("<< /Type /Catalog /Pages %d 0 R%s %s >>" % (pages_obj, outline_entry, catalog_extra), catalog)
    return b.write(catalog, path)
