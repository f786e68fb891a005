#!/usr/bin/env python3
"""Loopback HTTP peer serving images for the sprite download tests.

Prints its port on the first line of standard output, then serves:
  GET /strip.png      -> a 12 x 5 RGBA PNG (three 4-pixel frames)
  GET /wide.png       -> a 20 x 3 RGBA PNG
  GET /text.png       -> 200 with a body that is no image
  GET /truncated.png  -> the first 40 bytes of /strip.png, then the
                         connection closes although more were announced
  GET /huge.png       -> a PNG whose header claims 100000 x 100000 pixels
  anything else       -> 404
"""
import http.server
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(w, h, pixel, idat_rows=None):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h if idat_rows is None else idat_rows))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


STRIP = png(12, 5, lambda x, y: (200, 100, 50, 255))
WIDE = png(20, 3, lambda x, y: (10, 20, 30, 255))
HUGE = png(100000, 100000, lambda x, y: (0, 0, 0, 0), idat_rows=1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, code, body, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/strip.png":
            self.answer(200, STRIP)
        elif p == "/wide.png":
            self.answer(200, WIDE)
        elif p == "/text.png":
            self.answer(200, b"hello, this is no image")
        elif p == "/truncated.png":
            self.answer(200, STRIP[:40], length=len(STRIP))
            self.close_connection = True
        elif p == "/huge.png":
            self.answer(200, HUGE)
        else:
            self.answer(404, b"no")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
