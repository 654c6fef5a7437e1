#!/usr/bin/env python3
"""Draws the application icon, the attitude indicator of the main window, into a Windows .ico file
with 16, 32 and 48 pixel images (32-bit with alpha): MakeIcon.py OUTPUT.ico

The shapes and colours are those the windows draw; each pixel is sampled 4 x 4 times for smooth
edges. Pure Python, so the cross build needs no image tools."""
import math
import struct
import sys

OUTLINE = (40, 48, 64)
SKY = (70, 130, 200)
GROUND = (150, 100, 50)
ACCENT = (255, 196, 0)
SUPER = 4


def segment_distance(px, py, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (x0 + t * dx), py - (y0 + t * dy))


def colour_at(x, y):
    """The picture on its 24 x 24 grid: a colour, or None where it is transparent."""
    r = math.hypot(x - 12, y - 12)
    if abs(r - 10.5) <= 0.8:
        return OUTLINE
    if r > 10.5:
        return None
    wing = min(segment_distance(x, y, 6.5, 12, 10, 12), segment_distance(x, y, 14, 12, 17.5, 12))
    if wing <= 1.1 or math.hypot(x - 12, y - 12) <= 1.1:
        return ACCENT
    return GROUND if y > 12 else SKY


def image(size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            n = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((px + (sx + 0.5) / SUPER) * 24 / size,
                                  (py + (sy + 0.5) / SUPER) * 24 / size)
                    if c is not None:
                        n += 1
                        for i in range(3):
                            acc[i] += c[i]
            alpha = n * 255 // (SUPER * SUPER)
            row.append(tuple(v // n for v in acc) + (alpha,) if n else (0, 0, 0, 0))
        rows.append(row)
    # Bitmap header with the height doubled (colour and mask), pixels bottom-up in BGRA, then the
    # AND mask: set where the pixel is fully transparent, rows padded to 32 bits.
    data = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    for row in reversed(rows):
        data += b''.join(struct.pack('BBBB', b, g, r, a) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(stride)
        for px, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        data += bytes(bits)
    return data


def main():
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
