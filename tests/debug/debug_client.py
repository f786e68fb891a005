#!/usr/bin/env python3
"""A remote-debugger client for the link tests: connects to a runner's
debug server on loopback, logs in with the peer handshake and walks through
the protocol, printing "ok NAME" for every check that holds and
"FAIL NAME: why" for one that does not.

Arguments of the main walk: PORT WATCH_HEX WATCH_VAR_OFFSET FALSE_COND_HEX
ERROR_COND_HEX. The hex texts are compiled expressions (bytecode words); the
watch reads the variable "x" through the site at WATCH_VAR_OFFSET.
Other walks are named first: "--error-hold PORT" (a runtime error holds the
game until the client leaves), "--render PORT STATES_HEX" (render states,
texture and surface lists and pixels, then the profiler's stages; the hex
text is the 35 render-state words the game should show), "--room-code PORT"
(a breakpoint in a room's instance creation code), "--notices PORT" (the
room-switch, save and load notices come with the frame reports).
"""
import socket
import struct
import sys
import time

SCENARIO = "main"
ARGS = sys.argv[1:]
if ARGS and ARGS[0].startswith("--"):
    SCENARIO, ARGS = ARGS[0][2:], ARGS[1:]
PORT = int(ARGS[0])
MAGIC = 0xBE11C0DE
CONNECT = b"KN:CONNECT-PEER01\0"
A, B, C, D = 0xCAFE5EED, 0x4B4E0001, 0xFEEDCAFE, 0x4B4E0002

print(PORT, flush=True)


def report(ok, name, why=""):
    print(("ok " + name) if ok else ("FAIL %s: %s" % (name, why)), flush=True)
    return ok


def connect():
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=10)
        except OSError:
            time.sleep(0.05)
    raise SystemExit("FAIL connect: no server")


conn = connect()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("FAIL read: runner closed the connection")
        data += chunk
    return data


def dstring(text):
    raw = text.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw


def request(command, payload=b""):
    conn.sendall(struct.pack("<IIII", MAGIC, 44, 16 + len(payload), command) + payload)


def leave(game_ends=False):
    # Tells the game the client goes and closes the link. When the client's
    # last request lets the game end, the game may close the link first.
    try:
        request(20)
    except (BrokenPipeError, ConnectionResetError):
        if not game_ends:
            raise
    time.sleep(0.1)
    conn.close()
    print("done", flush=True)


def reply():
    head = read_exact(12)
    magic, length, command = struct.unpack("<III", head)
    if magic != MAGIC or length < 12:
        raise SystemExit("FAIL reply: bad header %x %d" % (magic, length))
    return command, read_exact(length - 12)


class Reader:
    def __init__(self, data):
        self.d, self.p = data, 0

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.d, self.p)
        self.p += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("I")
        s = self.d[self.p:self.p + n]
        self.p += n
        return s.rstrip(b"\0").decode(errors="replace")

    def value(self):
        kind = self.take("I")
        k = kind & 0x0FFFFFFF
        if k in (0, 13):
            return kind, self.take("d")
        if k == 1:
            return kind, self.string()
        if k in (2, 3, 10, 15):
            return kind, self.take("Q")
        if k == 6:
            return kind, (self.take("Q"), self.take("i"))
        if k == 7:
            return kind, self.take("i")
        return kind, None


def breakpoints(entries):
    payload = struct.pack("<I", len(entries))
    for address, on, cond in entries:
        payload += struct.pack("<QII", address, on, len(cond)) + cond
    request(9, payload)


def state(flags=0):
    request(11, struct.pack("<i", flags))
    cmd, body = reply()
    return Reader(body)


def wait_paused(want, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        r = state()
        if r.take("I") == want:
            return True
        time.sleep(0.02)
    return False


def compiled(code, var_sites=()):
    out = dstring("expr") + struct.pack("<I", len(code)) + code
    out += struct.pack("<I", len(var_sites))
    for name, offset in var_sites:
        out += dstring(name) + struct.pack("<III", 1, 0xFFFFFFFF, offset)
    return out + struct.pack("<III", 0, 0, 0)


# The rooms' instance creation codes of the last game data read:
# (room, code index, code address, name, instance id).
ROOM_CODES = []


def game_data():
    """Command 2: the step and end-step event addresses of obj_dbg."""
    request(2)
    cmd, body = reply()
    r = Reader(body)
    tags = []
    ok = cmd == 2
    tags.append(r.take("I"))
    version, platform = r.take("I"), r.take("I")
    ok = ok and tags[0] == 0x5645525F and version == 17 and platform == 6
    tags.append(r.take("I"))
    for _ in range(r.take("I")):
        r.take("I")
        r.string()
    tags.append(r.take("I"))
    events = {}
    for _ in range(r.take("I")):
        r.take("I"), r.take("I"), r.take("I"), r.take("I"), r.take("I"), r.take("I")
        name = r.string()
        for etype in range(15):
            for _ in range(r.take("I")):
                sub, index, address = r.take("I"), r.take("I"), r.take("Q")
                r.string()
                events[(name, etype, sub)] = address
    tags.append(r.take("I"))
    for _ in range(r.take("I")):
        first = r.take("I")
        if first != 0xFFFFFFFF:
            r.take("Q"), r.take("Q")
        r.string()
    tags.append(r.take("I"))
    for _ in range(r.take("I")):
        r.string()
    for _ in range(r.take("i")):
        r.take("i")
        r.string()
    tags.append(r.take("I"))
    ROOM_CODES.clear()
    for _ in range(r.take("I")):
        room = r.string()
        if r.take("I") != 0xFFFFFFFF:
            r.take("Q")
        for _ in range(r.take("I")):
            index, address = r.take("I"), r.take("Q")
            name = r.string()
            ROOM_CODES.append((room, index, address, name, r.take("I")))
    tags.append(r.take("I"))
    for _ in range(r.take("I")):
        r.string()
        for _ in range(r.take("I")):
            r.take("I")
            if r.take("I") != 0xFFFFFFFF:
                r.take("Q")
    expected = [0x5645525F, 0x434F4445, 0x4F424A5F, 0x53435254, 0x46554E43, 0x43434F44, 0x544D4C4E]
    ok = ok and tags == expected and r.p == len(body)
    return ok, events, repr((tags, r.p, len(body), events))


# Login: the server's connect string, our answer, its confirmation.
report(read_exact(len(CONNECT)) == CONNECT, "connect-string")
conn.sendall(struct.pack("<IIII", A, B, 16, 0))
report(struct.unpack("<III", read_exact(12)) == (C, D, 12), "login")

# The listening sockets are on loopback only.
listening = []
for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
    try:
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            addr, port = f[1].split(":")
            if int(port, 16) == PORT and f[3] == "0A":
                listening.append(addr)
    except OSError:
        pass
loopback = {"0100007F", "0000000000000000FFFF00000100007F", "00000000000000000000000001000000"}
report(listening and all(a in loopback for a in listening), "loopback-only", repr(listening))


def main_walk():
    watch = bytes.fromhex(ARGS[1])
    watch_var_offset = int(ARGS[2])
    false_cond = bytes.fromhex(ARGS[3])
    error_cond = bytes.fromhex(ARGS[4])
    # Command 15 alone: a 16-byte reply.
    request(15)
    cmd, body = reply()
    report(cmd == 15 and body == struct.pack("<I", 0xFFFFFFFF), "empty-reply", repr((cmd, body)))

    ok, events, why = game_data()
    STEP = events.get(("obj_dbg", 3, 0))
    END_STEP = events.get(("obj_dbg", 3, 2))
    report(ok and STEP and END_STEP, "game-data", why)

    # A batch holding 15, 19 and 2: 15 answers, the others give their numbers only.
    request(19, struct.pack("<iiii", 3, 15, 19, 2))
    cmd, body = reply()
    report(cmd == 19 and body == struct.pack("<IIIII", 3, 15, 0xFFFFFFFF, 19, 2), "batch", repr(body))

    # A truncated request gets no reply: the next reply answers the next request.
    request(7, struct.pack("<I", 2) + struct.pack("<I", 1))
    request(15)
    cmd, body = reply()
    report(cmd == 15, "truncated-ignored", repr(cmd))

    # Mid-instruction and foreign addresses are refused; the game runs on.
    breakpoints([(STEP + 2, 1, b""), (0x1000, 1, b"")])
    time.sleep(0.2)
    report(wait_paused(0, 1), "refused-addresses-no-pause")

    # A condition that answers false lets the game pass.
    breakpoints([(STEP, 1, compiled(false_cond))])
    time.sleep(0.5)
    report(wait_paused(0, 1), "false-condition-passes")
    # One that raises an error pauses.
    breakpoints([(STEP, 0, b""), (STEP, 1, compiled(error_cond))])
    report(wait_paused(1), "error-condition-pauses")
    r = state(0)
    r.take("I"), r.take("I"), r.take("Q")
    address, pc = r.take("Q"), r.take("I")
    report(address == STEP and pc == 0, "break-position", repr((hex(address), hex(STEP), pc)))

    # The instance and a watch of x + 1.
    r = state(1)
    r.take("I"), r.take("I"), r.take("Q")
    r.take("Q"), r.take("I")
    instance_id = r.take("I")
    request(7, struct.pack("<II", 1, instance_id))
    cmd, body = reply()
    ir = Reader(body)
    ir.take("I"), ir.take("I"), ir.take("I")
    ir.take("I"), ir.take("I")
    x = ir.take("f")
    request(10, struct.pack("<II", 1, 77) + compiled(watch, [("x", watch_var_offset)]))
    cmd, body = reply()
    wr = Reader(body)
    n, wid = wr.take("I"), wr.take("I")
    kind, value = wr.value()
    report(n == 1 and wid == 77 and kind == 0 and value == x + 1, "watch", repr((n, wid, kind, value, x)))
    # A watch whose relocation site lies outside its code cannot be evaluated.
    request(10, struct.pack("<II", 1, 78) + compiled(watch, [("x", len(watch))]))
    cmd, body = reply()
    wr = Reader(body)
    wr.take("I"), wr.take("I")
    report(wr.value() == (1, "Unable to evaluate"), "watch-bad-site")

    # Step over: the game stops again at another position.
    request(6, struct.pack("<I", 1))
    time.sleep(0.05)
    report(wait_paused(1), "step-over-pauses")
    r = state(0)
    r.take("I"), r.take("I"), r.take("Q")
    address2, pc2 = r.take("Q"), r.take("I")
    report((address2, pc2) != (STEP, 0), "step-over-moves", repr((hex(address2), pc2)))

    # Resume without breakpoints.
    breakpoints([(STEP, 0, b"")])
    request(4)
    report(wait_paused(0), "resume")

    # A plain breakpoint pauses; then quit and leave while paused.
    breakpoints([(END_STEP, 1, b"")])
    report(wait_paused(1), "plain-breakpoint-pauses")
    leave()


def instance_ref(r):
    if r.take("I") == 0xFFFFFFFF:
        r.value()


def break_state(flags):
    """Command 11, read through the break-state blocks when paused (flags
    without 0x8, 0x10, 0x20 and 0x40): the fields the walks check."""
    r = state(flags)
    out = {"paused": r.take("I")}
    if not out["paused"]:
        return out
    r.take("I"), r.take("Q")
    out["code"] = r.take("Q")
    if out["code"] != 0xFFFFFFFFFFFFFFFF:
        out["pc"] = r.take("I")
        instance_ref(r)
        instance_ref(r)
        r.take("I")  # locals (none asked)
        r.take("I")  # no self instance block
        r.take("I")  # no call stack
    r.take("I")  # no globals
    out["output"] = r.string()
    for _ in range(6):
        r.take("I")
    r.take("I")  # no instance list
    if flags & 0x2:
        out["render_count"] = r.take("I")
        out["states"] = [r.take("I") for _ in range(35)]
        out["colour"], out["alpha"] = r.take("I"), r.take("I")
    out["render_end"] = r.take("I")
    out["textures"] = [r.take("i") for _ in range(r.take("I"))]
    out["surfaces"] = [(r.take("i"), r.take("i"), r.take("I"), r.take("I")) for _ in range(r.take("I"))]
    out["error"] = r.string()
    out["whole"] = r.p == len(r.d)
    return out


def error_hold():
    # The game raises an error in its first step; with a client attached it
    # waits for the client instead of ending.
    breakpoints([])
    # The first paused reply carries the report (it is sent once).
    deadline = time.time() + 10
    first = {"paused": 0}
    while time.time() < deadline:
        first = break_state(0)
        if first["paused"] == 1:
            break
        time.sleep(0.02)
    report(first["paused"] == 1, "error-pauses")
    report(first["code"] == 0xFFFFFFFFFFFFFFFF and first["whole"], "error-state", repr(first))
    report("held by the debugger" in first["error"] and "ERROR in" in first["error"], "error-text", repr(first))
    second = break_state(0)
    report(second["paused"] == 1 and second["error"] == "", "error-text-once", repr(second))
    time.sleep(0.3)
    report(break_state(0)["paused"] == 1, "still-held")
    leave()


def frame_report(flags, messages=None):
    """Command 1 of the message form: the profiler's node ids (None when the
    block is empty) and whether the reply was read whole; the queued
    messages, as (type, text), go onto the messages list when one is given."""
    request(1, struct.pack("<Ii", 5, flags))
    cmd, body = reply()
    r = Reader(body)
    r.take("I"), r.take("I")
    for _ in range(r.take("I")):
        r.take("f")
    r.take("i")
    r.take("I"), r.take("Q")
    for _ in range(r.take("H")):
        kind = r.take("H")
        text = r.string()
        if messages is not None:
            messages.append((kind, text))
    r.string()
    frames = r.take("i")
    ids = None
    if frames > 0:
        r.take("f"), r.take("f"), r.take("f")
        n = r.take("i")
        ids = set()
        if n >= 2:
            for _ in range(n):
                ids.add(r.take("I"))
                r.take("I"), r.take("I"), r.take("i"), r.take("i")
        r.take("I")
    return ids, r.p == len(body)


def render():
    want_states = list(struct.unpack("<35I", bytes.fromhex(ARGS[1])))
    ok, events, why = game_data()
    step = events.get(("obj_dbg", 3, 0))
    report(ok and step, "game-data", why)
    # A few frames draw first.
    breakpoints([])
    time.sleep(0.3)
    breakpoints([(step, 1, b"")])
    report(wait_paused(1), "breakpoint-pauses")
    st = break_state(0x6)
    report(st["whole"] and st["render_count"] == 38 and st["render_end"] == 0, "render-block", repr(st))
    report(st["states"] == want_states, "render-states", repr((st["states"], want_states)))
    # Green at alpha 0.5: the alpha in the colour's top byte and on its own.
    report((st["colour"], st["alpha"]) == (0x7F00FF00, 127), "draw-colour", repr((hex(st["colour"]), st["alpha"])))
    surfaces = [s for s in st["surfaces"] if (s[2], s[3]) == (4, 2)]
    report(len(surfaces) == 1 and surfaces[0][1] in st["textures"], "texture-lists", repr(st))
    bare = break_state(0)
    report(bare["whole"] and "states" not in bare and bare["textures"] == [] and bare["surfaces"] == [],
           "lists-not-asked", repr(bare))
    if surfaces:
        sid, tid = surfaces[0][0], surfaces[0][1]
        request(18, struct.pack("<iIIIIII", 4, sid, 0, tid, 1, 99999, 1) + struct.pack("<iI", -5, 0))
        cmd, body = reply()
        r = Reader(body)
        red = bytes([255, 0, 0, 255]) * 8
        n = r.take("I")
        got = []
        for _ in range(n):
            t = r.take("i")
            if t == -1:
                got.append(-1)
                continue
            sf, w, h, count = r.take("i"), r.take("I"), r.take("I"), r.take("I")
            px = r.d[r.p:r.p + count]
            r.p += count
            got.append((t, sf, w, h, count, px == red))
        want = [(tid, sid, 4, 2, 32, True), (tid, -1, 4, 2, 32, True), -1, -1]
        report(cmd == 18 and got == want and r.p == len(body), "pixels", repr((got, want)))
    # The profiler: switched on by a frame report, its stages in the next one.
    breakpoints([(step, 0, b"")])
    request(4)
    report(wait_paused(0), "resume")
    frame_report(1)
    time.sleep(0.4)
    ids, whole = frame_report(1)
    stages = sorted(i - 600000 for i in (ids or ()) if 600000 <= i < 700000)
    print("stages " + " ".join(str(i) for i in stages), flush=True)
    report(whole and ids is not None, "profiler-block", repr((ids, whole)))
    # The game ends once the first element of list 0 is 1.
    request(17, struct.pack("<IIIII", 0, 0, 0, 0, 0) + struct.pack("<d", 1.0))
    cmd, body = reply()
    report(cmd == 17 and body == struct.pack("<I", 1), "ds-set", repr((cmd, body)))
    leave(game_ends=True)


def room_code():
    # The room's instance creation code is listed with its instance; a
    # breakpoint there stops the game as the room starts.
    ok, events, why = game_data()
    codes = [c for c in ROOM_CODES if c[0] == "rm_main"]
    report(ok and len(codes) == 1 and codes[0][3] == "<null>" and codes[0][4] == 100001, "room-codes",
           repr((why, ROOM_CODES)))
    if not codes:
        return
    address = codes[0][2]
    breakpoints([(address, 1, b"")])
    report(wait_paused(1), "creation-code-pauses")
    st = break_state(0)
    report(st.get("code") == address and st.get("pc") == 0, "creation-code-position", repr((st, hex(address))))
    breakpoints([(address, 0, b"")])
    request(4)
    report(wait_paused(0), "resume")
    leave()


def notices():
    # The game starts once breakpoints are in, goes to its second room and
    # saves and loads there; the notices arrive with the frame reports.
    breakpoints([])
    want = [(2, "Room switch from rm_main to rm_two"), (2, "Save game"), (2, "Load game")]
    messages = []
    deadline = time.time() + 120
    while time.time() < deadline and not all(w in messages for w in want):
        frame_report(0, messages)
        time.sleep(0.02)
    report(all(w in messages for w in want), "notices", repr(messages))
    # The game ends once the first element of list 0 is 1.
    request(17, struct.pack("<IIIII", 0, 0, 0, 0, 0) + struct.pack("<d", 1.0))
    cmd, body = reply()
    report(cmd == 17 and body == struct.pack("<I", 1), "ds-set", repr((cmd, body)))
    leave(game_ends=True)


{"main": main_walk, "error-hold": error_hold, "render": render, "room-code": room_code, "notices": notices}[SCENARIO]()
