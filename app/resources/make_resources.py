#!/usr/bin/env python3
"""Makes the program's generated resources in a build folder: placeholder
pictures of the names and sizes the screens and the device table use, and the
Roboto fonts copied from the system, each set with its .qrc file."""

import hashlib
import os
import shutil
import struct
import sys
import zlib

LOGO_NAMES = ["calvex-30", "calvex-75", "calvex-150", "calvex-75-150", "calvex-rm90", "calvex-vesk",
              "trevo3", "t3", "t3t", "t5", "t6", "quarion-control", "quarion-floor", "quarion-rack",
              "pyrel-amp", "pyrel-floor", "skylet-unknown", "tx88", "tx", "no-device"]
RENDER_NAMES = ["calvex-30", "calvex-75", "calvex-150", "calvex-75-150", "calvex-rm90", "calvex-vesk",
                "trevo3", "t3", "t3t", "t5", "t6", "quarion-control", "quarion-floor", "quarion-rack",
                "norvaneskylet", "pyrel-amp", "pyrel-floor", "tx", "no-device"]
FIXED = {
    "bg-login-page.png": (1028, 738),
    "btn-more.png": (17, 8),
    "btn-less.png": (17, 8),
    "btn-scrollbar-more.png": (17, 8),
    "btn-scrollbar-less.png": (17, 8),
    "icon-firmware.png": (33, 20),
    "icon-success.png": (40, 40),
    "icon-failure.png": (40, 40),
    "logo-norvane.png": (300, 61),
    "readytorock.png": (36, 39),
}
FONTS = ["Roboto-Black.ttf", "Roboto-BlackItalic.ttf", "Roboto-Bold.ttf", "Roboto-BoldItalic.ttf",
         "Roboto-Italic.ttf", "Roboto-Light.ttf", "Roboto-LightItalic.ttf", "Roboto-Medium.ttf",
         "Roboto-MediumItalic.ttf", "Roboto-Regular.ttf", "Roboto-Thin.ttf", "Roboto-ThinItalic.ttf"]
FONT_DIRS = ["/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF", "/usr/share/fonts/truetype/roboto/unhinted"]


def render_size(name):
    if name in ("t3", "t3t"):
        return 256, 256
    if name == "no-device":
        return 618, 218
    return 512, 512


def small_size(name):
    if name == "calvex-30":
        return 89, 89
    if name == "norvaneskylet":
        return 39, 39
    return 86, 86


def colour_of(name):
    d = hashlib.sha1(name.encode()).digest()
    return 60 + d[0] % 150, 60 + d[1] % 150, 60 + d[2] % 150


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def device_picture(name, width, height):
    """A rounded box in the device's colour with two rows of knobs."""
    r, g, b = colour_of(name)
    mx, my = width // 10, height // 4
    knob = max(1, min(width, height) // 26)
    centres = [(mx + (i + 1) * (width - 2 * mx) // 6, my + (height - 2 * my) * j // 3)
               for i in range(5) for j in (1, 2)]

    def pixel(x, y):
        if mx <= x < width - mx and my <= y < height - my:
            for cx, cy in centres:
                if (x - cx) ** 2 + (y - cy) ** 2 <= knob * knob:
                    return bytes((230, 230, 230, 255))
            return bytes((r, g, b, 255))
        return bytes((0, 0, 0, 0))
    return png(width, height, pixel)


def logo_picture(name, width, height):
    """A bar in the device's colour, one stripe per letter of its name."""
    r, g, b = colour_of(name)
    letters = max(1, len(name))

    def pixel(x, y):
        stripe = x * letters // width
        if height // 5 <= y < height - height // 5 and (x * letters) % width > width // 4 and stripe % 1 == 0:
            return bytes((r, g, b, 255))
        return bytes((0, 0, 0, 0))
    return png(width, height, pixel)


def plain_picture(name, width, height):
    r, g, b = colour_of(name)

    def pixel(x, y):
        edge = x in (0, width - 1) or y in (0, height - 1)
        return bytes((r // 2, g // 2, b // 2, 255)) if edge else bytes((r, g, b, 255))
    return png(width, height, pixel)


def write_qrc(path, prefix, files):
    with open(path, "w") as f:
        f.write('<!DOCTYPE RCC><RCC version="1.0">\n<qresource prefix="%s">\n' % prefix)
        for name in files:
            f.write("  <file>%s</file>\n" % name)
        f.write("</qresource>\n</RCC>\n")


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    images = os.path.join(out, "images")
    fonts = os.path.join(out, "fonts")
    os.makedirs(images, exist_ok=True)
    os.makedirs(fonts, exist_ok=True)

    pictures = {}
    for name, (w, h) in FIXED.items():
        pictures[name] = plain_picture(name, w, h)
    for name in LOGO_NAMES:
        pictures["device-logo-%s.png" % name] = logo_picture(name, 300, 40)
    for name in RENDER_NAMES:
        pictures["device-render-%s.png" % name] = device_picture(name, *render_size(name))
        pictures["device-render-%s-small.png" % name] = device_picture(name, *small_size(name))
    for name, data in pictures.items():
        write_if_changed(os.path.join(images, name), data)
    write_qrc(os.path.join(out, "images.qrc"), "/", ["images/" + n for n in sorted(pictures)])

    for font in FONTS:
        source = next((os.path.join(d, font) for d in FONT_DIRS if os.path.exists(os.path.join(d, font))), None)
        if source is None:
            sys.exit("missing font %s: install fonts-roboto-unhinted" % font)
        shutil.copyfile(source, os.path.join(fonts, font))
    write_qrc(os.path.join(out, "fonts.qrc"), "/", ["fonts/" + f for f in FONTS])


if __name__ == "__main__":
    main()
