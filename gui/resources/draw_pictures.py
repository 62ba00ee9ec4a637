#!/usr/bin/env python3
"""Draws beamview's pictures (PNG, RGBA) with the standard library only; run it to refresh them.

The position strips state the distance and elevation each position page accepts; the numbers come
from the page's own table in DrelPositionPage.cpp, so the pictures say what the check tests.
With --check nothing is written: the script fails when a committed picture differs from what it
draws (a table changed without the pictures being drawn again).
"""
import math
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# 5 x 7 glyphs for the texts the pictures show.
GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01111", "10000", "10000", "10011", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    ".": ["00000", "00000", "00000", "00000", "00000", "01100", "01100"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    "+": ["00000", "00100", "00100", "11111", "00100", "00100", "00000"],
    "\u00b1": ["00100", "00100", "11111", "00100", "00100", "00000", "11111"],  # plus-minus
    "\u00b0": ["01100", "10010", "10010", "01100", "00000", "00000", "00000"],  # degree
    "<": ["00010", "00100", "01000", "10000", "01000", "00100", "00010"],
    ">": ["01000", "00100", "00010", "00001", "00010", "00100", "01000"],
    ":": ["00000", "01100", "01100", "00000", "01100", "01100", "00000"],
    "?": ["01110", "10001", "00001", "00010", "00100", "00000", "00100"],
    " ": ["00000"] * 7,
}


class Canvas:
    def __init__(self, width, height, colour=(255, 255, 255, 255)):
        self.w, self.h = width, height
        self.px = [list(colour) for _ in range(width * height)]

    def set(self, x, y, colour):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = list(colour)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.set(x, y, colour)

    def disc(self, cx, cy, r_out, r_in, colour):
        for y in range(int(cy - r_out), int(cy + r_out) + 1):
            for x in range(int(cx - r_out), int(cx + r_out) + 1):
                d = math.hypot(x - cx, y - cy)
                if r_in <= d <= r_out:
                    self.set(x, y, colour)

    def polygon(self, points, colour):
        ys = [p[1] for p in points]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            xs = []
            n = len(points)
            for i in range(n):
                (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
                if (y0 <= y < y1) or (y1 <= y < y0):
                    xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                for x in range(int(math.ceil(a)), int(b) + 1):
                    self.set(x, y, colour)

    def text(self, x, y, text, scale, colour):
        for ch in text:
            for row, bits in enumerate(GLYPHS[ch]):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                  y + (row + 1) * scale, colour)
            x += 6 * scale

    def centred_text(self, left, right, y, text, scale, colour):
        width = (6 * len(text) - 1) * scale
        if width > right - left:
            raise ValueError(f"'{text}' is wider than its picture")
        self.text(left + (right - left - width) // 2, y, text, scale, colour)

    def line(self, x0, y0, x1, y1, width, colour, dash=0):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for i in range(steps + 1):
            if dash and (i // dash) % 2:
                continue
            t = i / steps
            x, y = x0 + t * (x1 - x0), y0 + t * (y1 - y0)
            self.rect(int(round(x - width / 2)), int(round(y - width / 2)),
                      int(round(x - width / 2)) + width, int(round(y - width / 2)) + width, colour)

    def raw(self):
        return b"".join(b"\x00" + bytes(sum((self.px[y * self.w + x] for x in range(self.w)), []))
                        for y in range(self.h))

    def save(self, name):
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        png = (b"\x89PNG\r\n\x1a\n" +
               chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(self.raw(), 9)) + chunk(b"IEND", b""))
        with open(name, "wb") as f:
            f.write(png)


def read_raw(name):
    """Size and filtered pixel rows of a PNG this script wrote."""
    with open(name, "rb") as f:
        data = f.read()
    at, size, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    return size, zlib.decompress(idat)


NAVY = (20, 40, 110, 255)
PALE = (225, 232, 245, 255)
GREEN = (20, 160, 60, 255)
RED = (210, 30, 30, 255)
INK = (30, 30, 30, 255)
GREY = (140, 140, 140, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (255, 255, 255, 0)

# The strip's text column: right of the navy bar.
LEFT, RIGHT = 12, 164


def position_limits():
    """The position pages' table: for A to D, (minimum distance, maximum distance, elevation
    target, tolerance) as the page's check uses them."""
    source = open(os.path.join(HERE, "..", "DrelPositionPage.cpp")).read()
    table = re.search(r"kPositions\[4\] = \{(.*?)\n\};", source, re.S)
    if not table:
        raise SystemExit("draw_pictures.py: the positions table was not found in DrelPositionPage.cpp")
    limits = []
    for row in re.findall(r"^\s*\{([^\n]*)\},\s*$", table.group(1), re.M):
        fields = [f.strip() for f in row.split(",")[:5]]
        value = lambda f: float(f.rstrip("f").replace("INFINITY", "inf"))
        limits.append(tuple(value(f) for f in fields[1:5]))
    if len(limits) != 4:
        raise SystemExit("draw_pictures.py: the positions table does not have four rows")
    return limits


def requirement(minimum, maximum, target, tolerance):
    """The strip's lines: heading, then what the page accepts, in words and numbers."""
    if math.isinf(minimum) and math.isinf(maximum):
        distance = ["ANY"]
    elif math.isinf(minimum):
        distance = ["NEARER THAN", f"{maximum:g} MM"]
    elif math.isinf(maximum):
        distance = ["FARTHER THAN", f"{minimum:g} MM"]
    else:
        distance = ["BETWEEN", f"{minimum:g} AND", f"{maximum:g} MM"]
    way = "LEVEL" if target == 0 else ("UPWARD" if target > 0 else "DOWNWARD")
    elevation = [way, f"{target:.1f}\u00b0 \u00b1{tolerance:.1f}\u00b0"]
    return distance, elevation


def strip(letter=""):
    c = Canvas(167, 500, PALE)
    c.rect(0, 0, 8, 500, NAVY)
    if letter:
        c.centred_text(8, 167, 18, letter, 10, NAVY)
    return c


def position_strip(letter, minimum, maximum, target, tolerance):
    c = strip(letter)
    distance, elevation = requirement(minimum, maximum, target, tolerance)
    y = 108
    for heading, lines in (("DISTANCE", distance), ("ELEVATION", elevation)):
        c.text(LEFT, y, heading, 2, NAVY)
        y += 20
        for line in lines:
            c.text(LEFT, y, line, 2, INK)
            y += 20
        y += 10
    # The tracker on its stand, a level reference, and the beam to the reflector at the position's
    # elevation; a short beam for a position nearer than a limit, a long one otherwise.
    hx, hy = 48, 382
    c.rect(hx - 2, hy, hx + 3, 476, NAVY)
    c.rect(hx - 16, 472, hx + 17, 478, NAVY)
    c.rect(hx - 11, hy - 12, hx + 12, hy + 12, NAVY)
    c.line(hx + 12, hy, 160, hy, 1, GREY, dash=4)
    length = 45 if math.isinf(minimum) and not math.isinf(maximum) else 100
    angle = math.radians(target)
    sx, sy = hx + length * math.cos(angle), hy - length * math.sin(angle)
    c.line(hx, hy, sx, sy, 2, RED)
    c.disc(sx, sy, 8, 0, RED)
    return c


def result_strip(good):
    c = strip()
    colour = GREEN if good else RED
    if good:
        c.centred_text(8, 167, 30, "OK", 9, NAVY)
        lines = ["DATA", "COLLECTION", "FINISHED"]
    else:
        c.centred_text(8, 167, 30, "NOT", 6, RED)
        c.centred_text(8, 167, 82, "VALID", 4, RED)
        lines = ["REPEAT", "THE CHECK"]
    y = 140
    for line in lines:
        c.centred_text(8, 167, y, line, 2, INK)
        y += 20
    c.disc(87, 330, 50, 38, colour)
    if not good:
        c.line(62, 305, 112, 355, 10, RED)
        c.line(112, 305, 62, 355, 10, RED)
    return c


def pictures():
    out = {"drel_0": strip()}
    for letter, limits in zip("ABCD", position_limits()):
        out["drel_" + letter.lower()] = position_strip(letter, *limits)
    out["drel_datacollectionfinish"] = result_strip(True)
    out["drel_datacollectioninvalid"] = result_strip(False)

    banner = Canvas(500, 75, WHITE)
    for y in range(0, 75, 10):
        banner.rect(0, y, 500, y + 5, PALE)
    out["banner"] = banner

    green = Canvas(150, 335, CLEAR)
    for r in (70, 50, 30, 10):
        green.disc(75, 167, r, r - 8, GREEN)
    out["drel_boxgreen"] = green

    red = Canvas(150, 335, CLEAR)
    octagon = [(75 + 65 * math.cos(math.radians(22.5 + 45 * i)),
                167 + 65 * math.sin(math.radians(22.5 + 45 * i))) for i in range(8)]
    red.polygon(octagon, RED)
    red.rect(35, 157, 115, 177, WHITE)
    out["drel_boxred"] = red

    # No current reading: a grey ring with a question mark, nothing that reads as go or stop.
    stale = Canvas(150, 335, CLEAR)
    stale.disc(75, 167, 70, 60, GREY)
    stale.centred_text(0, 150, 167 - 35, "?", 10, GREY)
    out["drel_stale"] = stale

    up = Canvas(150, 335, CLEAR)
    up.polygon([(75, 40), (135, 140), (15, 140)], RED)
    up.rect(50, 140, 100, 295, RED)
    out["drel_arrowup"] = up
    down = Canvas(150, 335, CLEAR)
    down.polygon([(75, 295), (135, 195), (15, 195)], RED)
    down.rect(50, 40, 100, 195, RED)
    out["drel_arrowdown"] = down

    logo = Canvas(250, 229, WHITE)
    logo.disc(125, 90, 70, 55, NAVY)
    logo.disc(125, 90, 12, 0, RED)
    logo.text(65, 180, "TOVIK", 4, NAVY)
    out["tovik_logo"] = logo

    for name, points in {
        "jogby_up": [(16, 4), (28, 24), (4, 24)],
        "jogby_down": [(16, 28), (28, 8), (4, 8)],
        "jogby_left": [(4, 16), (24, 4), (24, 28)],
        "jogby_right": [(28, 16), (8, 4), (8, 28)],
    }.items():
        arrow = Canvas(32, 32, CLEAR)
        arrow.polygon(points, NAVY)
        out[name] = arrow
    return out


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for name, canvas in pictures().items():
        path = os.path.join(HERE, name + ".png")
        if not check:
            canvas.save(path)
        elif not os.path.exists(path) or read_raw(path) != ((canvas.w, canvas.h), canvas.raw()):
            stale.append(name)
    if stale:
        print("pictures that differ from what draw_pictures.py draws (run it to refresh them): " +
              ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
