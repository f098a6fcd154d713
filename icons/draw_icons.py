#!/usr/bin/env python3
"""Draws the app's icons: the mark (a round "N") as Windows icon files.

mark-white.ico: the mark in white on a clear background (the title bar's small icon).
tray.ico: the white mark on the app's blue disc (the notification area).

Usage: draw_icons.py OUTPUT_FOLDER
"""
import os
import struct
import sys

SIZES = (16, 24, 32, 48, 64)
BLUE = (0x3D, 0x5A, 0xFE)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for smooth edges


def in_disc(x, y):
    return (x - 0.5) ** 2 + (y - 0.5) ** 2 <= 0.47 ** 2


def in_n(x, y):
    """The letter N in the unit square: two stems and the diagonal between them."""
    if not (0.28 <= y <= 0.72):
        return False
    if 0.28 <= x <= 0.38 or 0.62 <= x <= 0.72:
        return True
    # the diagonal from the top of the left stem to the bottom of the right one
    t = (y - 0.28) / 0.44
    centre = 0.33 + t * 0.34
    return abs(x - centre) <= 0.065 and 0.28 <= x <= 0.72


def pixel(size, px, py, disc):
    """(r, g, b, a) of one pixel, its coverage sampled on a grid."""
    mark = ground = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if in_n(x, y) and (not disc or in_disc(x, y)):
                mark += 1
            elif disc and in_disc(x, y):
                ground += 1
    total = SAMPLES * SAMPLES
    alpha = (mark + ground) / total
    if alpha == 0:
        return (0, 0, 0, 0)
    share = mark / (mark + ground)
    colour = tuple(round(w * share + b * (1 - share)) for w, b in zip(WHITE, BLUE))
    return colour + (round(alpha * 255),)


def bitmap(size, disc):
    """One icon image: a 32-bit bottom-up DIB with its AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixel(size, px, py, disc)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # the alpha channel decides; the mask shows everything
    return header + b''.join(rows) + mask


def icon(disc):
    images = [bitmap(s, disc) for s in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, disc in (('mark-white.ico', False), ('tray.ico', True)):
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(icon(disc))


if __name__ == '__main__':
    main()
