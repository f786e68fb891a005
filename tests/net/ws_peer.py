#!/usr/bin/env python3
"""WebSocket peer for the runner's tests (stdlib only, RFC 6455).

argv: CONNECT_STRING A B C D GAME_SERVER_PORT (words in hex).
Prints the port of its own WebSocket server first; then, as findings, lines
that the test compares (sorted, as the two roles run side by side):
 - server role: answers the runner client's upgrade, sends a text message,
   a binary message in three fragments and a ping, reads the runner's
   masked text message, closes with code 1000;
 - client role: connects to the game's WebSocket server with the RFC 6455
   example key, checks the accept value, does the peer handshake, sends a
   fragmented binary packet, a ping and a text packet, closes with 1001.
"""
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

CONNECT = sys.argv[1].encode() + b"\0"
A, B, C, D = (int(x, 16) for x in sys.argv[2:6])
GAME_PORT = int(sys.argv[6])
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


def frame(opcode, payload, fin=True, mask=False):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n <= 125:
        head += bytes([m | n])
    elif n <= 65535:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(s):
    b0, b1 = read_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(s, 8))[0]
    key = read_exact(s, 4) if b1 & 0x80 else None
    payload = read_exact(s, n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0, bool(b1 & 0x80), payload


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1)
    return data.decode()


def packet(payload):
    return struct.pack("<III", 0xDEADC0DE, 12, len(payload)) + payload


def server_role(srv):
    conn, _ = srv.accept()
    conn.settimeout(20)
    head = read_head(conn)
    lines = head.split("\r\n")
    say("client request " + lines[0])
    fields = dict(l.split(": ", 1) for l in lines[1:] if ": " in l)
    key = fields["Sec-WebSocket-Key"]
    say("client key length %d" % len(base64.b64decode(key)))
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    conn.sendall(frame(1, b"hello"))
    conn.sendall(frame(2, b"abc", fin=False) + frame(0, b"def", fin=False) + frame(0, b"ghi"))
    conn.sendall(frame(9, b""))
    seen = set()
    while len(seen) < 2:
        b0, masked, payload = read_frame(conn)
        op = b0 & 0x0F
        if op == 10:
            seen.add("pong")
            say("client pong masked=%s" % masked)
        elif op == 1:
            seen.add("text")
            say("client text masked=%s %s" % (masked, payload.decode()))
    conn.sendall(frame(8, struct.pack(">H", 1000)))
    time.sleep(0.5)
    conn.close()


def client_role():
    deadline = time.time() + 20
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", GAME_PORT), timeout=20)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    s.sendall(("GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = read_head(s)
    say("server status " + head.split("\r\n")[0])
    say("server accept " + ("ok" if "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head else "bad"))
    b0, masked, payload = read_frame(s)
    say("server connect string %s masked=%s" % (payload == CONNECT and b0 == 0x82, masked))
    s.sendall(frame(2, struct.pack("<IIII", A, B, 16, 0), mask=True))
    b0, masked, payload = read_frame(s)
    say("server confirm %s" % (struct.unpack("<III", payload) == (C, D, 12)))
    p = packet(b"hi")
    s.sendall(frame(2, p[:7], fin=False, mask=True) + frame(0, p[7:], mask=True))
    s.sendall(frame(9, b"", mask=True))
    b0, masked, payload = read_frame(s)
    say("server pong %s" % (b0 & 0x0F == 10))
    s.sendall(frame(1, packet(b"txt"), mask=True))
    time.sleep(0.3)
    s.sendall(frame(8, struct.pack(">H", 1001), mask=True))
    time.sleep(0.3)
    s.close()


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
srv.settimeout(20)
print(srv.getsockname()[1], flush=True)
threads = [threading.Thread(target=server_role, args=(srv,)), threading.Thread(target=client_role)]
for t in threads:
    t.start()
for t in threads:
    t.join()
say("done")
