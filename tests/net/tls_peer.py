#!/usr/bin/env python3
"""TLS peers for the wss tests (stdlib only).

argv: CERT KEY. Prints two ports on the first line: a TLS WebSocket server
(answers the upgrade, sends the text message "secure", then waits for the
client to go) and a TCP server that accepts and never says anything.
"""
import base64
import hashlib
import socket
import ssl
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


def serve_tls(srv):
    while True:
        raw, _ = srv.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    raise EOFError
                data += chunk
            key = [l.split(": ", 1)[1] for l in data.decode().split("\r\n") if l.startswith("Sec-WebSocket-Key: ")][0]
            accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
            conn.sendall(b"\x81\x06secure")
            while conn.recv(4096):
                pass
        except Exception:
            pass


def serve_silent(srv):
    held = []
    while True:
        c, _ = srv.accept()
        held.append(c)


a, b = listener(), listener()
print(a.getsockname()[1], b.getsockname()[1], flush=True)
for target, arg in ((serve_tls, a), (serve_silent, b)):
    threading.Thread(target=target, args=(arg,), daemon=True).start()
while True:
    time.sleep(1)
