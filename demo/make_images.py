#!/usr/bin/env python3
"""Draws the demo's images (run once; the PNGs are kept in the tree)."""
import struct
import zlib


def png(path, w, h, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def ball(x, y):
    dx, dy = x - 7.5, y - 7.5
    if dx * dx + dy * dy <= 56:
        return (230, 40, 40, 255)
    return (0, 0, 0, 0)


def player(x, y):
    if x in (0, 15) or y in (0, 15):
        return (40, 40, 40, 255)
    return (250, 220, 40, 255)


def sky(x, y):
    return (40, 90, 160, 255) if (x // 16 + y // 16) % 2 == 0 else (50, 110, 190, 255)


def tiles(x, y):
    # Two tiles side by side: grass and stone, 16 x 16 each.
    if x < 16:
        return (40, 160, 60, 255) if y > 3 else (90, 200, 90, 255)
    return (120, 120, 130, 255) if (x + y) % 8 else (90, 90, 100, 255)


def wall(x, y):
    # A stone column, 16 x 128, with a dark rim.
    if x in (0, 15) or y in (0, 127):
        return (60, 60, 70, 255)
    return (170, 170, 180, 255) if (y // 8) % 2 else (150, 150, 160, 255)


png("ball.png", 16, 16, ball)
png("player.png", 16, 16, player)
png("sky.png", 32, 32, sky)
png("tiles.png", 32, 16, tiles)
png("wall.png", 16, 128, wall)
