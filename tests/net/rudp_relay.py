#!/usr/bin/env python3
"""UDP relay between two reliable-UDP sockets of one game (stdlib only).

argv: PORT_A PORT_B. Prints its own port. Datagrams from A go to B, from B
to A, with mischief: the first two reliable packets from A are swapped, a
copy of the first one forwarded has one payload bit flipped (sent ahead of
it), and B's first acknowledgement is dropped. Once A has resent both
packets, it sends B a plain (type 0) datagram "bye" and prints "done".
"""
import socket
import struct
import sys
import zlib

PA, PB = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(20)
print(s.getsockname()[1], flush=True)


def crc(body):
    return zlib.crc32(body) ^ 0xFFFFFFFF


held = None
forwarded = 0
from_a = 0
acks_dropped = 0
while True:
    data, (host, port) = s.recvfrom(65536)
    kind = data[4] if len(data) > 4 else -1
    if port == PA:
        if kind == 1:
            from_a += 1
            if held is None and forwarded == 0:
                held = data
                continue
            if forwarded == 0:
                bad = bytearray(data)
                bad[-1] ^= 0x01
                s.sendto(bytes(bad), ("127.0.0.1", PB))
                s.sendto(data, ("127.0.0.1", PB))
                s.sendto(held, ("127.0.0.1", PB))
                forwarded = 2
                continue
        s.sendto(data, ("127.0.0.1", PB))
        if from_a == 4:
            body = struct.pack("<BxxxI", 0, 0)[:4] + b"bye"
            s.sendto(struct.pack("<I", crc(body)) + body, ("127.0.0.1", PB))
            print("done", flush=True)
            from_a += 1
    elif port == PB:
        if kind == 2 and acks_dropped == 0:
            acks_dropped = 1
            continue
        s.sendto(data, ("127.0.0.1", PA))
