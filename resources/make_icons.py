#!/usr/bin/env python3
"""Draws Quellaro's images with the standard library alone.

    python3 resources/make_icons.py     # rewrites quellaro.ico and folder.png

quellaro.ico: the window icon, a level meter on a dark tile, as a Windows
icon with PNG-compressed entries of 16, 32, 48 and 256 pixels.
icons/quellaro-<size>.png: the same icon for desktop menus (the hicolor
theme), at 16, 32, 48, 128 and 256 pixels.
folder.png: a small file-folder picture that the guide text shows in place
of the folder pictograph, which Tk 8.6 on X11 cannot draw.

Shapes are tested at several points inside every pixel and the results
averaged, which gives smooth edges without an image library. The output is
the same on every run, so the committed files only change with this script.
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def hex_colour(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


# Shapes work in a unit square (0..1 both ways, y downwards) and answer
# whether a point lies inside.


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y):
                if x < xa + (y - ya) * (xb - xa) / (yb - ya):
                    result = not result
        return result

    return inside


def render(size, layers, samples):
    """layers: (shape, rgba) pairs painted in order. Returns RGBA rows."""
    rows = []
    step = 1.0 / samples
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(samples):
                y = (py + (sy + 0.5) * step) / size
                for sx in range(samples):
                    x = (px + (sx + 0.5) * step) / size
                    r = g = b = a = 0.0
                    for shape, (cr, cg, cb, ca) in layers:
                        if shape(x, y):
                            fa = ca / 255.0
                            r = cr * fa + r * (1 - fa)
                            g = cg * fa + g * (1 - fa)
                            b = cb * fa + b * (1 - fa)
                            a = fa + a * (1 - fa)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha <= 0:
                row += bytes(4)
            else:
                row += bytes(
                    (
                        round(acc[0] / n / alpha),
                        round(acc[1] / n / alpha),
                        round(acc[2] / n / alpha),
                        round(alpha * 255),
                    )
                )
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(entries):
    """entries: (size, png bytes). A 256-pixel side is written as 0."""
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    directory = b""
    images = b""
    for size, data in entries:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        images += data
    return header + directory + images


def meter_icon(size):
    """A dark tile with rising level bars, the last one over the target."""
    tile = hex_colour("#1D3557")
    good = hex_colour("#52B788")
    warn = hex_colour("#E76F51")
    target = hex_colour("#E3F2FD")
    layers = [(rounded_rect(0.02, 0.02, 0.98, 0.98, 0.2), tile)]
    if size <= 16:
        # On the pixel grid, or the tiny icon turns to mush.
        p = 1 / 16
        bars = [(3 * p + i * 4 * p, 2 * p, h * p) for i, h in enumerate((4, 6, 9))]
        bottom, target_top, target_bottom = 13 * p, 5 * p, 6 * p
        radius = 0.0
    else:
        width, gap = 0.1, 0.05
        bars = [
            (0.17 + i * (width + gap), width, h)
            for i, h in enumerate((0.24, 0.34, 0.44, 0.52, 0.68))
        ]
        bottom, target_top, target_bottom = 0.82, 0.225, 0.26
        radius = 0.025
    for x0, width, h in bars:
        colour = warn if bottom - h < target_top else good
        layers.append((rounded_rect(x0, bottom - h, x0 + width, bottom, radius), colour))
    layers.append((rounded_rect(0.11, target_top, 0.89, target_bottom, 0.0), target))
    samples = 2 if size >= 256 else 6
    return png(size, size, render(size, layers, samples))


def folder_picture(size):
    """A file folder: the back with its tab, the front tilted open."""
    outline = hex_colour("#A86B00")
    back = hex_colour("#E8A317")
    front = hex_colour("#FFC94A")
    layers = [
        (rounded_rect(0.04, 0.14, 0.46, 0.36, 0.06), outline),
        (rounded_rect(0.04, 0.22, 0.96, 0.88, 0.07), outline),
        (rounded_rect(0.10, 0.20, 0.40, 0.34, 0.04), back),
        (rounded_rect(0.10, 0.28, 0.90, 0.82, 0.04), back),
        (polygon([(0.14, 0.42), (0.98, 0.42), (0.90, 0.88), (0.04, 0.88)]), outline),
        (polygon([(0.19, 0.48), (0.90, 0.48), (0.84, 0.82), (0.11, 0.82)]), front),
    ]
    return png(size, size, render(size, layers, 8))


HICOLOR_SIZES = (16, 32, 48, 128, 256)


def main():
    entries = [(size, meter_icon(size)) for size in (16, 32, 48, 256)]
    with open(os.path.join(HERE, "quellaro.ico"), "wb") as f:
        f.write(ico(entries))
    with open(os.path.join(HERE, "folder.png"), "wb") as f:
        f.write(folder_picture(16))
    os.makedirs(os.path.join(HERE, "icons"), exist_ok=True)
    for size in HICOLOR_SIZES:
        with open(os.path.join(HERE, "icons", "quellaro-%d.png" % size), "wb") as f:
            f.write(meter_icon(size))


if __name__ == "__main__":
    main()
