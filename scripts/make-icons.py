#!/usr/bin/env python3
"""Draws the program's icon and writes every file made from it.

    python3 scripts/make-icons.py

The mark is a light "t" on a dark rounded square, in the page's zinc
colours. It is drawn once at 1024 pixels with ImageMagick (`convert`), and
every size is scaled down from that drawing:

    app/icons/32x32.png, 128x128.png, 128x128@2x.png   PNG
    app/icons/icon.ico                                 16, 32, 48 and 256 pixels
    app/icons/icon.icns                                32, 128, 256 and 512 pixels (PNG entries)
    app/src/window/window_icon.inc                     the window's 32x32 RGBA pixels, 4096 bytes

The outputs are committed; run this again after changing the drawing.
"""

import os
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "app", "icons")
WINDOW_ICON = os.path.join(ROOT, "app", "src", "window", "window_icon.inc")

BACKGROUND = "#27272a"
MARK = "#e4e4e7"
# The drawing on a 1024 grid: the square, then the "t" as three bars (stem,
# cross bar, foot), each a rounded rectangle.
DRAWING = [
    (BACKGROUND, (16, 16, 1007, 1007), 224),
    (MARK, (452, 184, 580, 812), 40),
    (MARK, (276, 348, 748, 464), 40),
    (MARK, (452, 696, 764, 812), 40),
]
# Nothing that changes between runs goes into the files.
PNG_OPTIONS = ["-depth", "8", "-strip", "-define", "png:exclude-chunks=date,time", "-define", "png:color-type=6"]


def convert(*args):
    subprocess.run(["convert", *args], check=True)


def scaled(master, size, out):
    convert(master, "-filter", "Box", "-resize", f"{size}x{size}", *PNG_OPTIONS, out)


def icns(entries, out):
    """An icns file: "icns", its length, then (type, length, PNG bytes) per entry."""
    body = b""
    for kind, png in entries:
        with open(png, "rb") as f:
            data = f.read()
        body += kind.encode() + struct.pack(">I", 8 + len(data)) + data
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    os.makedirs(ICONS, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        master = os.path.join(work, "master.png")
        draw = []
        for colour, (x0, y0, x1, y1), radius in DRAWING:
            draw += ["-fill", colour, "-draw", f"roundrectangle {x0},{y0} {x1},{y1} {radius},{radius}"]
        convert("-size", "1024x1024", "xc:none", *draw, *PNG_OPTIONS, master)

        sizes = {}
        for size in (16, 32, 48, 128, 256, 512):
            sizes[size] = os.path.join(work, f"{size}.png")
            scaled(master, size, sizes[size])

        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            scaled(master, size, os.path.join(ICONS, name))
        convert(*(sizes[s] for s in (16, 32, 48, 256)), os.path.join(ICONS, "icon.ico"))
        icns([("icp5", sizes[32]), ("ic07", sizes[128]), ("ic08", sizes[256]), ("ic09", sizes[512])],
             os.path.join(ICONS, "icon.icns"))

        rgba = os.path.join(work, "32.rgba")
        convert(sizes[32], "-depth", "8", f"rgba:{rgba}")
        with open(rgba, "rb") as f:
            pixels = f.read()
    assert len(pixels) == 32 * 32 * 4, len(pixels)
    lines = ["// The window's icon: 32x32 RGBA pixels, row by row. Made by scripts/make-icons.py;",
             "// do not edit."]
    for at in range(0, len(pixels), 16):
        lines.append(" ".join(f"0x{b:02x}," for b in pixels[at:at + 16]))
    with open(WINDOW_ICON, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
