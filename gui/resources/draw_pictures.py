#!/usr/bin/env python3
"""Draws beamview's pictures (PNG, RGBA) with the standard library only; run it here to refresh."""
import math
import struct
import zlib

# 5 x 7 glyphs for the few letters the strips show.
GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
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
            for row, bits in enumerate(GLYPHS.get(ch, ["00000"] * 7)):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                  y + (row + 1) * scale, colour)
            x += 6 * scale

    def save(self, name):
        raw = b"".join(b"\x00" + bytes(sum((self.px[y * self.w + x] for x in range(self.w)), []))
                       for y in range(self.h))
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        png = (b"\x89PNG\r\n\x1a\n" +
               chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
        with open(name, "wb") as f:
            f.write(png)


NAVY = (20, 40, 110, 255)
PALE = (225, 232, 245, 255)
GREEN = (20, 160, 60, 255)
RED = (210, 30, 30, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (255, 255, 255, 0)


def strip(letter, elevation=None, near=None):
    c = Canvas(167, 500, PALE)
    c.rect(0, 0, 167, 500, PALE)
    c.rect(0, 0, 8, 500, NAVY)
    if letter:
        c.text(48, 30, letter, 12, NAVY)
    if elevation is not None:
        # The tracker at the bottom left and the reflector where the position wants it.
        c.rect(30, 420, 60, 470, NAVY)
        dist = 40 if near else 110
        angle = math.radians(elevation)
        sx, sy = 45 + dist * math.cos(angle), 430 - dist * math.sin(angle) - 60
        c.disc(sx, sy, 9, 0, RED)
        steps = 40
        for i in range(steps):
            t = i / steps
            c.rect(int(45 + t * (sx - 45)), int(430 + t * (sy - 430)),
                   int(45 + t * (sx - 45)) + 2, int(430 + t * (sy - 430)) + 2, RED)
    return c


strip("").save("drel_0.png")
strip("A", 0, True).save("drel_a.png")
strip("B", 0, False).save("drel_b.png")
strip("C", 55, False).save("drel_c.png")
strip("D", -55, False).save("drel_d.png")
finished = strip("OK")
finished.disc(83, 300, 50, 38, GREEN)
finished.save("drel_datacollectionfinish.png")

banner = Canvas(500, 75, WHITE)
for y in range(0, 75, 10):
    banner.rect(0, y, 500, y + 5, PALE)
banner.save("banner.png")

green = Canvas(150, 335, CLEAR)
for r in (70, 50, 30, 10):
    green.disc(75, 167, r, r - 8, GREEN)
green.save("drel_boxgreen.png")

red = Canvas(150, 335, CLEAR)
octagon = [(75 + 65 * math.cos(math.radians(22.5 + 45 * i)),
            167 + 65 * math.sin(math.radians(22.5 + 45 * i))) for i in range(8)]
red.polygon(octagon, RED)
red.rect(35, 157, 115, 177, WHITE)
red.save("drel_boxred.png")

up = Canvas(150, 335, CLEAR)
up.polygon([(75, 40), (135, 140), (15, 140)], RED)
up.rect(50, 140, 100, 295, RED)
up.save("drel_arrowup.png")
down = Canvas(150, 335, CLEAR)
down.polygon([(75, 295), (135, 195), (15, 195)], RED)
down.rect(50, 40, 100, 195, RED)
down.save("drel_arrowdown.png")

logo = Canvas(250, 229, WHITE)
logo.disc(125, 90, 70, 55, NAVY)
logo.disc(125, 90, 12, 0, RED)
logo.text(65, 180, "TOVIK", 4, NAVY)
logo.save("tovik_logo.png")

for name, points in {
    "jogby_up": [(16, 4), (28, 24), (4, 24)],
    "jogby_down": [(16, 28), (28, 8), (4, 8)],
    "jogby_left": [(4, 16), (24, 4), (24, 28)],
    "jogby_right": [(28, 16), (8, 4), (8, 28)],
}.items():
    arrow = Canvas(32, 32, CLEAR)
    arrow.polygon(points, NAVY)
    arrow.save(name + ".png")
