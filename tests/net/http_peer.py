#!/usr/bin/env python3
"""Loopback HTTP peer for the runner's HTTP tests.

Prints its port on the first line of standard output, then serves:
  GET /text/<name>   -> "hello <name>" with header X-Peer: yes
  GET /big           -> 300000 bytes, byte i = 65 + i % 26
  GET /empty         -> 204 with no body
  GET /slow/<name>   -> waits 0.2 s, then "slow <name>"
  any POST/PUT/...   -> "<method> <length> <sha1 of body> <request headers X-*>"
Every request line is appended to the log file given as argv[1].
"""
import hashlib
import http.server
import sys
import time

LOG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def note(self):
        with open(LOG, "a") as f:
            f.write(self.command + " " + self.path + "\n")

    def answer(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)

    def do_GET(self):
        self.note()
        p = self.path
        if p.startswith("/text/"):
            self.answer(200, ("hello " + p[6:]).encode(), [("X-Peer", "yes")])
        elif p == "/big":
            self.answer(200, bytes(65 + i % 26 for i in range(300000)))
        elif p == "/empty":
            self.answer(204, b"")
        elif p.startswith("/slow/"):
            time.sleep(0.2)
            self.answer(200, ("slow " + p[6:]).encode())
        else:
            self.answer(404, b"no")

    def body_answer(self):
        self.note()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        xs = " ".join(k + "=" + v for k, v in self.headers.items() if k.lower().startswith("x-"))
        text = "%s %d %s %s" % (self.command, len(body), hashlib.sha1(body).hexdigest()[:12], xs)
        self.answer(200, text.strip().encode())

    do_POST = body_answer
    do_PUT = body_answer
    do_PATCH = body_answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
