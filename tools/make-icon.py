#!/usr/bin/env python3
"""Draws the program's icon and writes it as res/quorlan.ico, or as the web
page's PNG icons.

The picture: a dark rounded tile holding three bars set as a staircase, one
recording cut into levels. The .ico holds six images, as the executable's
icon group wants them: 48, 32 and 16 pixels with 16 colours, then the same
sizes with 256 colours. With --png, the same drawing at each size given, in
full colour with smooth edges, as OUTDIR/icon-SIZE.png. Standard library
only.

    python3 tools/make-icon.py [OUT.ico]
    python3 tools/make-icon.py --png OUTDIR SIZE...    (the page: 32 192 512)
"""

import struct
import sys
import zlib
from pathlib import Path

SIZES = (48, 32, 16)
SUPERSAMPLE = 4

TILE = (44, 48, 58)
TILE_EDGE = (18, 20, 26)
BARS = (  # (left, top, right, bottom) in tile units 0..1, colour
    ((0.16, 0.20, 0.62, 0.36), (232, 116, 36)),
    ((0.27, 0.42, 0.73, 0.58), (242, 196, 52)),
    ((0.38, 0.64, 0.84, 0.80), (214, 56, 44)),
)

# The 16 colours every Windows display has.
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def palette256():
    """The 16 standard colours, a 6x6x6 colour cube and a ramp of greys."""
    cube = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    greys = [(v, v, v) for v in range(8, 248, 10)][: 256 - 16 - len(cube)]
    colours = VGA16 + cube + greys
    return colours + [(0, 0, 0)] * (256 - len(colours))


def inside_rounded(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies in the rectangle with rounded corners."""
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def sample(x, y):
    """Colour at a point of the unit square, or None where the icon is clear."""
    if not inside_rounded(x, y, 0.03, 0.03, 0.97, 0.97, 0.18):
        return None
    for (left, top, right, bottom), colour in BARS:
        if inside_rounded(x, y, left, top, right, bottom, 0.05):
            return colour
    if not inside_rounded(x, y, 0.08, 0.08, 0.92, 0.92, 0.14):
        return TILE_EDGE
    return TILE


def pixel_hits(px, py, size):
    """The colours the drawing has at the sample points of one pixel."""
    hits = []
    step = 1.0 / (size * SUPERSAMPLE)
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            x = (px * SUPERSAMPLE + sx + 0.5) * step
            y = (py * SUPERSAMPLE + sy + 0.5) * step
            colour = sample(x, y)
            if colour is not None:
                hits.append(colour)
    return hits


def render(size):
    """Rows of pixels, top row first: an (r, g, b) tuple or None for clear."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = pixel_hits(px, py, size)
            if len(hits) * 2 < SUPERSAMPLE * SUPERSAMPLE:
                row.append(None)
            else:
                row.append(tuple(sum(c[i] for c in hits) // len(hits) for i in range(3)))
        rows.append(row)
    return rows


def nearest(colour, palette):
    """Index of the palette entry closest to colour."""
    return min(range(len(palette)),
               key=lambda i: sum((colour[k] - palette[i][k]) ** 2 for k in range(3)))


def padded(data):
    """Pads one bitmap row to a multiple of four bytes."""
    return data + b"\0" * (-len(data) % 4)


def icon_image(size, bits):
    """One icon image: header, palette, colour bitmap and mask, rows bottom-up."""
    palette = VGA16 if bits == 4 else palette256()
    pixels = render(size)
    colour_rows = []
    mask_rows = []
    for row in reversed(pixels):
        indices = [0 if p is None else nearest(p, palette) for p in row]
        if bits == 4:
            packed = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        else:
            packed = bytes(indices)
        colour_rows.append(padded(packed))
        mask = bytearray((size + 7) // 8)
        for x, p in enumerate(row):
            if p is None:
                mask[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(padded(bytes(mask)))
    colour_data = b"".join(colour_rows)
    mask_data = b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0,
                         len(colour_data) + len(mask_data), 0, 0, len(palette), 0)
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    return header + table + colour_data + mask_data


def icon_file():
    """The whole .ico file: directory, then the six images."""
    images = [(size, bits, icon_image(size, bits)) for bits in (4, 8) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, bits, data in images:
        colours = 16 if bits == 4 else 0
        entries += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, _, data in images)


def png_file(size):
    """The drawing as a PNG of size x size pixels: RGBA, each pixel's alpha
    the share of its sample points the drawing covers."""
    total = SUPERSAMPLE * SUPERSAMPLE
    raw = bytearray()
    for py in range(size):
        raw.append(0)  # filter: none
        for px in range(size):
            hits = pixel_hits(px, py, size)
            if not hits:
                raw += b"\0\0\0\0"
                continue
            raw += bytes(sum(c[i] for c in hits) // len(hits) for i in range(3))
            raw.append((255 * len(hits) + total // 2) // total)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--png":
        folder = Path(sys.argv[2])
        for size in (int(text) for text in sys.argv[3:]):
            out = folder / f"icon-{size}.png"
            out.write_bytes(png_file(size))
            print(f"wrote {out}")
        return
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "res" / "quorlan.ico"
    out.write_bytes(icon_file())
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
