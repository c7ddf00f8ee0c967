#!/usr/bin/env python3
"""Draws the Tarnlink icon: two screens side by side on a violet-to-rose tile, joined by a bar.

Writes assets/tarnlink.ico (16, 32, 48 and 256 px, PNG-compressed entries) and assets/tarnlink-32.png.
Pure Python (zlib only), so it runs anywhere; the outputs are committed and rebuilt only when this
script changes."""
import os
import struct
import sys
import zlib

def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def shade(u, v):
    """Colour of the tile at unit coordinates (u, v): violet top-left to rose bottom-right."""
    t = max(0.0, min(1.0, (u + v) / 2))
    a = (124, 92, 255)   # violet
    b = (255, 92, 160)   # rose
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))

def sample(u, v):
    """RGBA at unit coordinates, before anti-aliasing."""
    if not inside_round_rect(u, v, 0.02, 0.02, 0.98, 0.98, 0.22):
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    dark = (24, 16, 40, 255)
    # two screens
    for x0 in (0.14, 0.54):
        x1 = x0 + 0.32
        if inside_round_rect(u, v, x0, 0.28, x1, 0.62, 0.05):
            if inside_round_rect(u, v, x0 + 0.04, 0.32, x1 - 0.04, 0.58, 0.02):
                return dark
            return white
        # stand
        if x0 + 0.13 <= u <= x0 + 0.19 and 0.62 <= v <= 0.70:
            return white
        if x0 + 0.07 <= u <= x0 + 0.25 and 0.70 <= v <= 0.74:
            return white
    # the link between them
    if 0.40 <= u <= 0.60 and 0.425 <= v <= 0.475:
        return white
    r, g, b = shade(u, v)
    return (r, g, b, 255)

def render(size, ss=4):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    r, g, b, a = sample(u, v)
                    acc[0] += r * a; acc[1] += g * a; acc[2] += b * a; acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                px = [int(acc[i] / acc[3]) for i in range(3)] + [int(round(a))]
            else:
                px = [0, 0, 0, 0]
            row += bytes(px)
        rows.append(bytes(row))
    return b"".join(rows)

def png(size):
    raw = render(size)
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")

def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body

def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets")
    images = [(s, png(s)) for s in (16, 32, 48, 256)]
    with open(os.path.join(root, "tarnlink.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(root, "tarnlink-32.png"), "wb") as f:
        f.write(dict(images)[32])
    return 0

if __name__ == "__main__":
    sys.exit(main())
