#!/usr/bin/env python3
"""Reference model of the software mixer, written from its formulas, checked
block for block against what the runner mixed (a JSON dump the test writes).

Model: direct sources (gain only, pitch factor 1), linear interpolation at a
14-bit fractional step, loop points, buffer queues, gain ramps across a block
and the position update after each block. Exit status 1 on a mismatch."""
import json
import sys

import numpy as np

F32 = np.float32
FORMATS = {  # format: (channels, bytes, numpy dtype)
    0x1100: (1, 1, np.uint8), 0x1101: (1, 2, np.int16), 0x1102: (2, 1, np.uint8),
    0x1103: (2, 2, np.int16), 0x10010: (1, 4, np.float32), 0x10011: (2, 4, np.float32),
}
EPS = 1.1920929e-7


def samples(buf_bytes, fmt):
    ch, _, dt = FORMATS[fmt]
    a = np.frombuffer(bytes(buf_bytes), dtype=dt)
    if dt == np.uint8:
        v = (a.astype(np.float64) - 128.0) * 0.0078125
    elif dt == np.int16:
        v = a.astype(np.float64) / 32768.0
    else:
        v = a.astype(np.float64)
    return v.reshape(-1, ch)


def kernel_step(pitch, freq, dfreq):
    # (pitchScale * pitch) * freq / dfreq * 16384 in single precision.
    v = F32(F32(F32(1.0) * F32(pitch)) * F32(freq))
    v = F32(v / F32(dfreq))
    v = F32(v * F32(16384.0))
    return int(v)


def advance_step(pitch, freq, dfreq):
    v = F32(F32(freq) * F32(1.0))
    v = F32(v * F32(pitch))
    v = F32(v / F32(dfreq))
    return int(F32(v * F32(16384.0)))


class Src:
    def __init__(self, d, dfreq):
        self.fmt = d["fmt"]
        self.ch = FORMATS[self.fmt][0]
        self.freq = d["freq"]
        self.loop = d["loop"]
        self.ls, self.le = d["ls"], d["le"]
        self.pitch = d["pitch"]
        self.gain = d["gain"]
        self.bufs = [samples(b, self.fmt) for b in d["bufs"]]
        self.queued = d["queued"]
        self.cur = 0
        self.pos, self.frac = 0, 0
        self.playing = True
        self.first = True
        self.mix = [0.0, 0.0]
        self.dfreq = dfreq

    def succ(self, b, p):
        n = len(self.bufs[b])
        if self.loop and p < self.le <= p + 1:
            return b, self.ls
        if p + 1 >= n:
            if b + 1 < len(self.bufs):
                return b + 1, 0
            return b, p
        return b, p + 1

    def fetch(self, n):
        out = np.zeros((n, self.ch))
        b, p, f = self.cur, self.pos, self.frac
        if p >= len(self.bufs[b]):
            return out, 0
        step = kernel_step(self.pitch, self.freq, self.dfreq)
        qb, q = self.succ(b, p)
        for k in range(n):
            t = f / 16384.0
            out[k] = self.bufs[qb][q] * t + self.bufs[b][p] * (1 - t)
            f += step
            before = p
            p += f >> 14
            f &= 16383
            if self.loop and before < self.le <= p:
                p = (p - self.le) % (self.le - self.ls) + self.ls
            while p >= len(self.bufs[b]):
                if b + 1 >= len(self.bufs):
                    return out, k
                p -= len(self.bufs[b])
                b += 1
            qb, q = self.succ(b, p)
        return out, n

    def advance(self, frames):
        step = advance_step(self.pitch, self.freq, self.dfreq)
        a = step * frames + self.frac
        before = self.pos
        self.pos += a >> 14
        self.frac = a & 16383
        wrapped = False
        while True:
            n = len(self.bufs[self.cur])
            if self.loop and not wrapped and self.pos >= self.le and before < self.le:
                self.pos = (self.pos - self.le) % (self.le - self.ls) + self.ls
                wrapped = True
            if self.pos < n:
                return
            if not self.queued:
                self.playing, self.pos = False, 0
                return
            self.pos -= n
            self.cur += 1
            if self.cur >= len(self.bufs):
                self.playing, self.pos = False, 0
                return


def mix_source(bus, scratch, ch, cur, tgt, ramp, n):
    inv = 1.0 / ramp if ramp > 0 else 0.0
    for c in range(ch):
        for j in range(2):
            w = 1.0 if ch == 1 or c == j else 0.0
            g = cur[j] * w
            delta = (tgt[j] * w - g) * inv
            m = 0
            if abs(delta) > EPS:
                m = min(n, ramp)
                for k in range(m):
                    bus[k, j] += g * scratch[k, c]
                    g += delta
                if m == ramp:
                    g = tgt[j] * w
                cur[j] = g
            if abs(g) > 0.001:
                bus[m:n, j] += g * scratch[m:n, c]


def main():
    dump = json.load(open(sys.argv[1]))
    dfreq = dump["dfreq"]
    srcs = [Src(d, dfreq) for d in dump["sources"]]
    worst = 0.0
    for bi, blk in enumerate(dump["blocks"]):
        for idx, g in blk["gains"]:
            srcs[idx].gain = g
        frames = blk["frames"]
        bus = np.zeros((frames, 2))
        for s in srcs:
            if not s.playing:
                continue
            tgt = [s.gain, s.gain]
            ramp = frames
            if s.first:
                s.mix = [s.gain, s.gain]
                s.first = False
                ramp = 0
            scratch, made = s.fetch(frames)
            cur = list(s.mix)
            mix_source(bus, scratch, s.ch, cur, tgt, ramp, min(made, frames))
            s.mix = tgt
        got = np.array(blk["out"]).reshape(frames, 2)
        diff = float(np.max(np.abs(got - bus)))
        worst = max(worst, diff)
        if diff > 2e-4:
            k = int(np.argmax(np.max(np.abs(got - bus), axis=1)))
            print(f"block {bi}: mismatch {diff} at frame {k}: runner {got[k]} model {bus[k]}")
            return 1
        for s in srcs:
            if s.playing:
                s.advance(frames)
        states = blk["playing"]
        for i, s in enumerate(srcs):
            if bool(states[i]) != s.playing or (s.playing and blk["pos"][i] != s.pos):
                print(f"block {bi}: source {i} runner playing={states[i]} pos={blk['pos'][i]}, "
                      f"model playing={s.playing} pos={s.pos}")
                return 1
    print(f"{len(dump['blocks'])} blocks of {len(srcs)} sources match (worst difference {worst:.2e})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
