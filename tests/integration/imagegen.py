"""Small images made for the tests: PNGs written byte by byte (every colour
type and depth, Adam7 too) and the other formats through Pillow."""

import io
import struct
import zlib

from PIL import Image

# Colour types of PNG's IHDR.
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pack_row(samples, depth):
    """One row of sample values as PNG stores them at `depth` bits."""
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, bits, used = bytearray(), 0, 0
    for s in samples:
        bits = bits << depth | s
        used += depth
        if used == 8:
            out.append(bits)
            bits, used = 0, 0
    if used:
        out.append(bits << (8 - used))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(pixels, color_type, depth=8, palette=None, trns=None, interlaced=False, exif=None, split=None):
    """pixels: rows of pixels, each pixel a tuple of samples (an index for a
    palette image). `split` cuts the image data into IDAT chunks of that size."""
    height, width = len(pixels), len(pixels[0])
    rows = []
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            samples = [s for x in range(x0, width, dx) for s in pixels[y][x]]
            if samples:
                rows.append(b"\0" + pack_row(samples, depth))
    data = zlib.compress(b"".join(rows), 9)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0,
                                                            1 if interlaced else 0))
    if exif is not None:
        out += chunk(b"eXIf", exif)
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    step = split or len(data)
    for at in range(0, len(data), step):
        out += chunk(b"IDAT", data[at:at + step])
    return out + chunk(b"IEND", b"")


def png_header_only(width, height, color_type=GREY, depth=1):
    """A PNG whose header is whole but whose image data is a token: enough
    for a header check, cheap at any size."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))


def blank_png(width, height):
    """A whole 1-bit grey PNG of any size that compresses to almost nothing."""
    row = b"\0" + b"\xff" * ((width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, GREY, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def rgb_png_with_data(width, height, data):
    """An 8-bit RGB PNG with whole chunks around the image data given."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, RGB, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def quadrants(width=32, height=16, colors=((255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 255, 255))):
    """An RGB Pillow image in four coloured quadrants: top left, top right,
    bottom left, bottom right. Turned or mirrored, it never looks the same."""
    image = Image.new("RGB", (width, height))
    hw, hh = width // 2, height // 2
    for n, box in enumerate([(0, 0, hw, hh), (hw, 0, width, hh), (0, hh, hw, height), (hw, hh, width, height)]):
        image.paste(colors[n], box)
    return image


def encode(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def exif_orientation(value):
    exif = Image.Exif()
    exif[0x0112] = value
    return exif.tobytes()


# How each EXIF orientation turns the stored picture for display, as Pillow
# names the moves; the inverse makes a stored picture from an upright one.
SHOW = {1: None, 2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180,
        4: Image.Transpose.FLIP_TOP_BOTTOM, 5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270,
        7: Image.Transpose.TRANSVERSE, 8: Image.Transpose.ROTATE_90}
INVERSE = {Image.Transpose.ROTATE_270: Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_90: Image.Transpose.ROTATE_270}


def stored_for(upright, orientation):
    """The pixels a camera would store for `upright` under `orientation`."""
    move = SHOW.get(orientation)
    if move is None:
        return upright.copy()
    return upright.transpose(INVERSE.get(move, move))
