#!/usr/bin/env python3
"""Draws helm's icon and writes its two icon files.

cmd/helm/assets/favicon.ico: the page's icon, seven PNG images.
cmd/helm/helm.ico: the program's icon resource, the same seven sizes as 32-bit
bitmaps (the form the window icon loader reads).

Usage: make_helm_icons.py REPOSITORY_ROOT
"""
import math
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
NAVY = (0x14, 0x24, 0x3d)
TEAL = (0x0f, 0x9d, 0x8f)
WHITE = (0xff, 0xff, 0xff)


def coverage(size, x, y, inside):
    """The share of the pixel (x, y) that `inside` covers, by 4x4 sampling."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size
            v = (y + (sy + 0.5) / 4) / size
            if inside(u, v):
                hits += 1
    return hits / 16


def rounded_square(u, v):
    r = 0.2
    cx = min(max(u, r + 0.02), 0.98 - r)
    cy = min(max(v, r + 0.02), 0.98 - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r and 0.02 <= u <= 0.98 and 0.02 <= v <= 0.98


def ring(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    return 0.2 <= d <= 0.33


def hub(u, v):
    return math.hypot(u - 0.5, v - 0.5) <= 0.09


def needle(u, v):
    # A pointer from the hub towards the upper right, like a gauge.
    px, py = u - 0.5, v - 0.5
    ax, ay = 0.7071, -0.7071
    along = px * ax + py * ay
    across = abs(-px * ay + py * ax)
    return 0 <= along <= 0.3 and across <= 0.035


def pixels(size):
    """Rows from the top, each pixel (r, g, b, a)."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            base = coverage(size, x, y, rounded_square)
            if base == 0:
                row.append((0, 0, 0, 0))
                continue
            color = list(NAVY)
            for shape, tint in ((ring, TEAL), (hub, WHITE), (needle, WHITE)):
                c = coverage(size, x, y, shape)
                color = [round(a * (1 - c) + b * c) for a, b in zip(color, tint)]
            row.append((color[0], color[1], color[2], round(255 * base)))
        rows.append(row)
    return rows


def png(size, rows):
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colors = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_stride * size)
    return header + colors + mask


def icon(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    root = sys.argv[1]
    drawn = [(s, pixels(s)) for s in SIZES]
    with open(root + "/cmd/helm/assets/favicon.ico", "wb") as f:
        f.write(icon([(s, png(s, rows)) for s, rows in drawn]))
    with open(root + "/cmd/helm/helm.ico", "wb") as f:
        f.write(icon([(s, bitmap(s, rows)) for s, rows in drawn]))


if __name__ == "__main__":
    main()
