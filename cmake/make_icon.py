#!/usr/bin/env python3
"""Packs square 32-bit PNG images into a Windows icon file, each image stored as PNG.

    make_icon.py out.ico image.png [image.png ...]
"""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG image")
    width, height = struct.unpack(">II", data[16:24])
    if data[24] != 8 or data[25] != 6:
        raise SystemExit("not an 8-bit RGBA PNG image")
    return width, height


def main() -> None:
    out, *inputs = sys.argv[1:]
    images = [open(path, "rb").read() for path in inputs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, bodies = b"", b""
    for data in images:
        width, height = png_size(data)
        if width != height or width > 256:
            raise SystemExit(f"icon images are square and at most 256 pixels: {width}x{height}")
        # A size of 256 is written as 0 in the directory.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        bodies += data
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + bodies)


main()
