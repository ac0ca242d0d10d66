#!/usr/bin/env python3
"""Writes the images of the plain pages' web root (webspace/admin/): the title
and menu bar fills, the page background, the separator, and the error and
warning icons. Run from the checkout's root after changing a colour here."""
import struct


def gif(pixels, width, height, palette, transparent=None):
    # LZW with a clear code before every two pixels: the codes stay three bits
    # wide, so no dictionary is kept and every decoder reads the file.
    clear, end = 4, 5
    codes = []
    for i in range(0, len(pixels), 2):
        codes.append(clear)
        codes.extend(pixels[i:i + 2])
    codes.append(end)
    bits = count = 0
    packed = bytearray()
    for code in codes:
        bits |= code << count
        count += 3
        while count >= 8:
            packed.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        packed.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(packed), 255):
        chunk = packed[i:i + 255]
        blocks.append(len(chunk))
        blocks += chunk
    blocks.append(0)
    colours = list(palette) + [(0, 0, 0)] * (4 - len(palette))
    data = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0)
    data += b"".join(bytes(c) for c in colours)
    if transparent is not None:
        data += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    data += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02" + bytes(blocks) + b"\x3b"
    return data


def icon(kind, size=32):
    pixels = []
    for y in range(size):
        for x in range(size):
            cx, cy = x - (size - 1) / 2, y - (size - 1) / 2
            if kind == "error":
                inside = cx * cx + cy * cy <= 15 * 15
                mark = inside and abs(cy) <= 2.5 and abs(cx) <= 9
            else:
                inside = 2 <= y <= 29 and abs(cx) <= (y - 2) * 15.5 / 27
                mark = inside and abs(cx) <= 1.6 and (9 <= y <= 21 or 24 <= y <= 26)
            pixels.append(2 if mark else 1 if inside else 0)
    return pixels


def main():
    fills = {"titelbg": (0x1F, 0x3A, 0x5F), "navibg": (0x3D, 0x6B, 0x9E), "bg": (0xFF, 0xFF, 0xFF),
             "filler": (0xC8, 0xD2, 0xDC)}
    for name, colour in fills.items():
        with open(f"webspace/admin/{name}.gif", "wb") as f:
            f.write(gif([0], 1, 1, [colour, (0, 0, 0)]))
    icons = {"error": [(255, 255, 255), (0xC0, 0x1F, 0x1F), (255, 255, 255)],
             "warning": [(255, 255, 255), (0xF0, 0xB0, 0x20), (0, 0, 0)]}
    for name, palette in icons.items():
        with open(f"webspace/admin/{name}.gif", "wb") as f:
            f.write(gif(icon(name), 32, 32, palette, transparent=0))


if __name__ == "__main__":
    main()
