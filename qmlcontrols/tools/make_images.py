#!/usr/bin/env python3
"""Draws the controls' pictures as small RGBA PNG files.

The pictures are simple shapes of the sizes the controls lay out with; they
are made at build time so that no binary picture lives in the tree.
Usage: make_images.py OUTPUT_DIR
"""
import math
import os
import struct
import sys
import zlib

WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def triangle(width, height, pointing_down, colour=WHITE):
    def pixel(x, y):
        cx = (width - 1) / 2.0
        row = (height - 1 - y) if not pointing_down else y
        half = (height - row) * (width / 2.0) / height
        return colour if abs(x - cx) <= half - 0.5 else CLEAR
    return pixel


def disc(size, radius, colour=WHITE):
    def pixel(x, y):
        c = (size - 1) / 2.0
        return colour if math.hypot(x - c, y - c) <= radius else CLEAR
    return pixel


def pointer(width, height):
    # A short bar from the top centre: the knob's mark.
    def pixel(x, y):
        return WHITE if abs(x - (width - 1) / 2.0) <= 2 and y < height / 2 else CLEAR
    return pixel


def power_sign(size):
    def pixel(x, y):
        c = (size - 1) / 2.0
        r = math.hypot(x - c, y - c)
        ring = size / 2.0 - 3 <= r <= size / 2.0 - 1 and y >= c - size / 4.0
        bar = abs(x - c) <= 1 and y <= c
        return WHITE if ring or bar else CLEAR
    return pixel


def list_icon(width, height, open_list):
    def pixel(x, y):
        line = (y % 4) < 2 and 1 <= x < width - 1 and 1 <= y < height - 1
        frame = not open_list and (x in (0, width - 1) or y in (0, height - 1))
        return WHITE if line or frame else CLEAR
    return pixel


def stripes(width, height):
    def pixel(x, y):
        return (255, 255, 255, 90) if x == 0 else CLEAR
    return pixel


IMAGES = {
    "btn-bypass.png": (19, 19, power_sign(19)),
    "btn-less.png": (17, 8, triangle(17, 8, pointing_down=False)),
    "btn-more.png": (17, 8, triangle(17, 8, pointing_down=True)),
    "knob-handle.png": (32, 32, pointer(32, 32)),
    "slider-fill.png": (3, 8, stripes(3, 8)),
    "icon-combobox-arrow-down.png": (11, 7, triangle(11, 7, pointing_down=True)),
    "arrow-setlist-down.png": (13, 9, triangle(13, 9, pointing_down=True)),
    "icon-setlist-sm.png": (19, 14, list_icon(19, 14, open_list=True)),
    "icon-setlist-closed-sm.png": (22, 18, list_icon(22, 18, open_list=False)),
    "FX_QN_Category_ImpulseResponse.png": (38, 38, disc(38, 17)),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (w, h, pixel) in IMAGES.items():
        write_png(os.path.join(out, name), w, h, pixel)


if __name__ == "__main__":
    main()
