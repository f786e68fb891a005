#!/usr/bin/env python3
"""Reference models of the audio effects, written from their definitions:
the cookbook biquads (coefficients in double precision, filtering with
scipy.signal.lfilter) and the comb/all-pass reverberator (float32, sample by
sample). Reads the cases a test wrote (cases.json and raw float32 files
beside it), prints every mismatch and exits 1 on any."""
import json
import math
import os
import sys

import numpy as np
from scipy import signal

F32 = np.float32


def cookbook(kind, freq, q, gain, rate):
    w0 = 2 * math.pi * freq / rate
    cs, sn = math.cos(w0), math.sin(w0)
    al = sn / (2 * q)
    A = math.sqrt(gain)
    sA = math.sqrt(A)
    if kind == "lpf":
        b = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2]
        a = [1 + al, -2 * cs, 1 - al]
    elif kind == "hpf":
        b = [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2]
        a = [1 + al, -2 * cs, 1 - al]
    elif kind == "peak":
        b = [1 + al * A, -2 * cs, 1 - al * A]
        a = [1 + al / A, -2 * cs, 1 - al / A]
    elif kind == "loshelf":
        b = [A * ((A + 1) - (A - 1) * cs + 2 * sA * al), 2 * A * ((A - 1) - (A + 1) * cs),
             A * ((A + 1) - (A - 1) * cs - 2 * sA * al)]
        a = [(A + 1) + (A - 1) * cs + 2 * sA * al, -2 * ((A - 1) + (A + 1) * cs),
             (A + 1) + (A - 1) * cs - 2 * sA * al]
    elif kind == "hishelf":
        b = [A * ((A + 1) + (A - 1) * cs + 2 * sA * al), -2 * A * ((A - 1) + (A + 1) * cs),
             A * ((A + 1) + (A - 1) * cs - 2 * sA * al)]
        a = [(A + 1) - (A - 1) * cs + 2 * sA * al, 2 * ((A - 1) - (A + 1) * cs),
             (A + 1) - (A - 1) * cs - 2 * sA * al]
    else:
        raise ValueError(kind)
    return [v / a[0] for v in b], [1.0, a[1] / a[0], a[2] / a[0]]


def reverb(x, channels, size, damp, mix):
    """x: float32 frames x channels; returns the processed block."""
    room = F32(min(max(F32(size), F32(0)), F32(1)) * F32(0.28) + F32(0.7))
    fb = F32(min(max(room, F32(0)), F32(1)))
    d1 = F32(F32(damp) * F32(0.4))
    d2 = F32(F32(1) - d1)
    combs = [1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617]
    aps = [556, 441, 341, 225]
    out = x.copy()
    for k in range(channels):
        spread = 23 if k % 2 else 0
        cb = [np.zeros(n + spread, F32) for n in combs]
        cs = [F32(0)] * 8
        ci = [0] * 8
        ab = [np.zeros(n + spread, F32) for n in aps]
        ai = [0] * 4
        w = F32(mix)
        for f in range(x.shape[0]):
            xs = x[f, k]
            inp = F32(xs * F32(0.015))
            s = F32(0)
            for i in range(8):
                o = cb[i][ci[i]]
                cs[i] = F32(F32(o * d2) + F32(cs[i] * d1))
                cb[i][ci[i]] = F32(F32(cs[i] * fb) + inp)
                ci[i] = (ci[i] + 1) % len(cb[i])
                s = F32(s + o)
            a = s
            for i in range(4):
                bo = ab[i][ai[i]]
                ab[i][ai[i]] = F32(F32(bo * F32(0.5)) + a)
                ai[i] = (ai[i] + 1) % len(ab[i])
                a = F32(bo - a)
            out[f, k] = F32(F32(a * w) + F32(xs * F32(F32(1) - w)))
    return out


def read_wav(path):
    """16-bit PCM of any RIFF layout (plain or extensible format chunk)."""
    import struct
    with open(path, "rb") as fh:
        b = fh.read()
    off, ch, data = 12, 1, b""
    while off + 8 <= len(b):
        tag, n = b[off:off + 4], struct.unpack("<I", b[off + 4:off + 8])[0]
        if tag == b"fmt ":
            ch = struct.unpack("<H", b[off + 10:off + 12])[0]
        elif tag == b"data":
            data = b[off + 8:off + 8 + n]
            break
        off += 8 + n + (n & 1)
    x = np.frombuffer(data[:len(data) // (2 * ch) * 2 * ch], dtype="<i2").astype(np.float64) / 32768.0
    return x.reshape(-1, ch)


def response(args):
    """response DRY.wav OUT.wav KIND FREQ Q GAIN RATE PAN_DB: the magnitude
    response of what was played (left channel of OUT without the silence
    around it and without runs of exact silence) against freqz of the
    cookbook filter, in third-octave bands from 100 Hz to 10 kHz, within 1 dB."""
    dry, out = read_wav(args[0])[:, 0], read_wav(args[1])[:, 0]
    kind, freq, q, gain = args[2], float(args[3]), float(args[4]), float(args[5])
    rate, pan_db = int(args[6]), float(args[7])
    loud = np.nonzero(np.abs(out) > 1e-3)[0]
    if len(loud) < rate // 2:
        print("response: no sound in the output")
        return 1
    out = out[loud[0]:loud[-1] + 1]
    keep = np.ones(len(out), bool)
    z = np.flatnonzero(out == 0)
    if len(z):
        for r in np.split(z, np.flatnonzero(np.diff(z) != 1) + 1):
            if len(r) >= 32:
                keep[r] = False
    out = out[keep]
    f, pd = signal.welch(dry, fs=rate, nperseg=1024)
    _, po = signal.welch(out, fs=rate, nperseg=1024)
    b, a = cookbook(kind, freq, q, gain, rate)
    _, h = signal.freqz(b, a, worN=f, fs=rate)
    bad = 0
    fc = 100.0
    while fc <= 10000.0:
        band = (f >= fc / 2 ** (1 / 6)) & (f < fc * 2 ** (1 / 6))
        if band.any():
            meas = 10 * math.log10(po[band].sum() / pd[band].sum()) - pan_db
            ref = 10 * math.log10(np.sum(np.abs(h[band]) ** 2 * pd[band]) / np.sum(pd[band]))
            if abs(meas - ref) > 1.0:
                print(f"response: {fc:.0f} Hz measured {meas:.2f} dB, reference {ref:.2f} dB")
                bad += 1
        fc *= 2 ** (1 / 3)
    print(f"response: {bad} bands off")
    return 1 if bad else 0


def reverbwav(args):
    """reverbwav OUT.wav SIZE DAMP MIX AMP FRAMES: from the first sound on,
    the stereo recording OUT is the reverberator's answer to an impulse of
    AMP on both channels, within 2 LSB for FRAMES frames (MIX 0: the dry
    impulse and silence). Exit 2 when runs of exact silence show that the
    output library ran dry inside those frames."""
    out = read_wav(args[0])
    size, damp, mix, amp, n = float(args[1]), float(args[2]), float(args[3]), float(args[4]), int(args[5])
    if out.shape[1] != 2:
        print("reverbwav: not stereo")
        return 1
    loud = np.nonzero(np.abs(out).max(axis=1) > 64 / 32768.0)[0]
    if len(loud) == 0 or loud[0] + n > out.shape[0]:
        print("reverbwav: no impulse, or too little after it")
        return 2
    seg = out[loud[0]:loud[0] + n] * 32768.0
    x = np.zeros((n, 2), F32)
    x[0, :] = F32(amp)
    # The runner's mixer hands the library 16-bit samples cut toward zero.
    wet = reverb(x, 2, size, damp, mix) if mix > 0 else x
    ref = np.trunc(wet.astype(np.float64) * 32768.0)
    if mix > 0:
        # Silence where the model has sound (its first 1116 frames after the
        # impulse are silent by design).
        z = np.flatnonzero((seg[:, 0] == 0) & (np.abs(ref[:, 0]) > 2))
        if len(z) and any(len(r) >= 32 for r in np.split(z, np.flatnonzero(np.diff(z) != 1) + 1)):
            print("reverbwav: the output ran dry")
            return 2
    diff = np.abs(seg - ref)
    worst = float(diff.max())
    print(f"reverbwav: largest difference {worst:.2f} LSB at frame {int(diff.max(axis=1).argmax())}")
    return 1 if worst > 2 else 0


def main():
    if sys.argv[1] == "response":
        sys.exit(response(sys.argv[2:]))
    if sys.argv[1] == "reverbwav":
        sys.exit(reverbwav(sys.argv[2:]))
    d = sys.argv[1]
    with open(os.path.join(d, "cases.json")) as fh:
        cases = json.load(fh)
    bad = 0
    for c in cases:
        ch = c["channels"]
        x = np.fromfile(os.path.join(d, c["in"]), dtype=F32).reshape(-1, ch)
        y = np.fromfile(os.path.join(d, c["out"]), dtype=F32).reshape(-1, ch)
        if c["type"] == "biquad":
            b, a = cookbook(c["kind"], c["freq"], c["q"], c["gain"], c["rate"])
            got = c["coefs"]
            want = [b[0], b[1], b[2], a[1], a[2]]
            for g, w in zip(got, want):
                if abs(g - w) > 1e-5 * max(1.0, abs(w)):
                    print(f"{c['name']}: coefficients {got} want {want}")
                    bad += 1
                    break
            ref = signal.lfilter(b, a, x.astype(np.float64), axis=0)
            scale = max(1.0, float(np.max(np.abs(ref))))
            err = float(np.max(np.abs(ref - y))) / scale
            if err > 2e-4:
                print(f"{c['name']}: max error {err}")
                bad += 1
            if "freqz" in c:
                # Magnitude response of the stored coefficients at the probe
                # frequencies, in dB.
                bb, aa = [got[0], got[1], got[2]], [1.0, got[3], got[4]]
                for hz, db in c["freqz"]:
                    _, h = signal.freqz(bb, aa, worN=[hz], fs=c["rate"])
                    ref_db = 20 * math.log10(abs(h[0]))
                    if abs(ref_db - db) > 1.0:
                        print(f"{c['name']}: {hz} Hz measured {db:.2f} dB, freqz {ref_db:.2f} dB")
                        bad += 1
        elif c["type"] == "reverb":
            ref = reverb(x, ch, c["size"], c["damp"], c["mix"])
            err = float(np.max(np.abs(ref - y)))
            if err > c.get("tol", 1e-6):
                print(f"{c['name']}: reverb max error {err}")
                bad += 1
    print(f"{len(cases)} cases, {bad} mismatches")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
