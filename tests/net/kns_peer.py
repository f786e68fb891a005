#!/usr/bin/env python3
"""Raw TCP peer for the framing tests: plays a runner's server side of the
peer handshake, then feeds the client packets in awkward pieces.

Prints its port first, then one line per finding. The words of the
handshake are the runner's own constants (given on the command line as
"CONNECT_STRING A B C D", numbers in hex).
"""
import socket
import struct
import sys
import time

connect_string = sys.argv[1].encode() + b"\0"
A, B, C, D = (int(x, 16) for x in sys.argv[2:6])
MAGIC = 0xDEADC0DE

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
srv.settimeout(20)
conn, _ = srv.accept()
conn.settimeout(20)
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("peer closed")
        data += chunk
    return data


def packet(payload):
    return struct.pack("<III", MAGIC, 12, len(payload)) + payload


def echo():
    h = read_exact(12)
    magic, hs, size = struct.unpack("<III", h)
    body = read_exact(size)
    print("echo %x %d %d %s" % (magic, hs, size, body.decode(errors="replace")), flush=True)


conn.sendall(connect_string)
a, b, n, _ = struct.unpack("<IIII", read_exact(16))
print("answer ok" if (a, b, n) == (A, B, 16) else "answer bad", flush=True)
conn.sendall(struct.pack("<III", C, D, 12))

# The game sends 100 zero bytes as one packet.
h = read_exact(12)
magic, hs, size = struct.unpack("<III", h)
body = read_exact(size)
print("first %x %d %d %d" % (magic, hs, size, len(body) + 12), flush=True)

# One packet over three reads.
p = packet(b"one")
for piece in (p[:5], p[5:13], p[13:]):
    conn.sendall(piece)
    time.sleep(0.1)
echo()
# Two packets in one read.
conn.sendall(packet(b"two") + packet(b"three"))
echo()
echo()
# The debugger form on a plain socket, then a size of 2^32 - 12: both
# malformed, dropped with a warning.
conn.sendall(struct.pack("<III", 0xBE11C0DE, 44, 16) + b"dbg!")
time.sleep(0.4)
conn.sendall(struct.pack("<III", MAGIC, 12, 2**32 - 12) + b"xxxx")
time.sleep(0.4)
# A large packet over several reads, its header cut inside the size word:
# it comes back whole.
big = bytes((i * 7 + 3) & 0xFF for i in range(200000))
p = packet(big)
for start, stop in ((0, 9), (9, 1000), (1000, 70000), (70000, 140000), (140000, len(p))):
    conn.sendall(p[start:stop])
    time.sleep(0.05)
magic, hs, size = struct.unpack("<III", read_exact(12))
body = read_exact(size)
print("big %x %d %d %s" % (magic, hs, size, "same" if body == big else "differs"), flush=True)
conn.sendall(packet(b"end"))
echo()
time.sleep(0.2)
conn.close()
