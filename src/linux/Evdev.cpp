// Reading gamepads from the kernel's event devices: probing, identity,
// enumeration, axis correction and per-frame non-blocking reads.
#include "linux/Evdev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Console.h"

namespace {

// Finds gamepads among the kernel's event devices and turns their events into button, axis and hat
// values. Evdev_Init takes the hooks and tries the slots, and Evdev_Update then runs once a frame:
// it retries empty slots, drops devices whose path is gone, reads the rest and passes them to the
// hooks. Probe numbers a device's controls in its record, and ReadEvents uses those maps to place
// each event. System calls on devices go through the s_io table, which can be replaced.
int SysOpen(const char* path, int flags) { return ::open(path, flags); }
int SysIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
ssize_t SysRead(int fd, void* buffer, size_t bytes) { return ::read(fd, buffer, bytes); }
int SysAccess(const char* path, int mode) { return ::access(path, mode); }
int SysClose(int fd) { return ::close(fd); }

// open and ioctl take variable arguments, so the wrappers above give them the fixed signatures
// that the table needs.
const EvdevIO kSystemIO = {SysOpen, SysIoctl, SysRead, SysAccess, SysClose};
// Never null: Evdev_SetIO puts the system table back when given null.
const EvdevIO* s_io = &kSystemIO;

// Records only for the slots a device has opened in: most machines have a few
// at most, and all 32 records (some 4 KB each) written at start-up would cost
// every program that never reads a gamepad their pages.
EvdevDevice* s_devices[EVDEV_SLOTS];
EvdevPadHooks s_hooks;
// Counts updates since Evdev_Init and picks which empty slot is retried in a frame.
uint64_t s_frame = 0;

// Mice, tablets and keyboards that report joystick capabilities.
constexpr uint32_t kDenied[] = {
    0x045e009d, 0x045e00b0, 0x045e00b4, 0x045e0730, 0x045e0745, 0x045e0748, 0x045e0750, 0x045e0768,
    0x045e0773, 0x045e07a5, 0x045e07b2, 0x045e0800, 0x056a0010, 0x056a0011, 0x056a0012, 0x056a0013,
    0x056a0014, 0x056a0015, 0x056a0016, 0x056a0017, 0x056a0018, 0x056a0019, 0x056a00d1, 0x09da054f,
    0x09da3043, 0x09da31b5, 0x09da3997, 0x09da3f8b, 0x09da51f4, 0x09da5589, 0x09da7b22, 0x09da7f2d,
    0x09da8090, 0x09da9066, 0x09da9090, 0x09da90c0, 0x09daf012, 0x09daf32a, 0x09daf613, 0x09daf624,
    0x1d57ad03, 0x1e7d2e4a, 0x20a0422d, 0x2516001f, 0x25160028,
};

// Bits are numbered from the lowest bit of the first byte: bit 17 is bit 1 of byte 2.
inline bool TestBit(const uint8_t* bits, int bit) { return (bits[bit >> 3] >> (bit & 7)) & 1; }

// Resets a record for a fresh open. It overwrites fd without closing it, so the old descriptor
// must already be closed. The path is left to OpenAndProbe.
void ClearRecord(EvdevDevice& d) {
    d.fd = -1;
    std::memset(d.guid, 0, sizeof d.guid);
    d.name.clear();
    d.isJoystick = false;
    d.buttonCount = d.axisCount = d.hatCount = d.ballCount = 0;
    // 1 is the centred state; 0 and 2 are the negative and positive directions.
    for (auto& h : d.hatState) h[0] = h[1] = 1;
    std::memset(d.ballValues, 0, sizeof d.ballValues);
    std::fill(std::begin(d.keyMap), std::end(d.keyMap), EVDEV_NONE);
    std::fill(std::begin(d.absMap), std::end(d.absMap), EVDEV_NONE);
    for (auto& c : d.correction) c = EvdevAxisCorrection{};
    std::memset(d.buttons, 0, sizeof d.buttons);
    std::fill(std::begin(d.axes), std::end(d.axes), 0.0f);
    std::memset(d.hats, 0, sizeof d.hats);
    d.resynchronised = false;
}

bool IsHatCode(int code) { return code >= ABS_HAT0X && code <= ABS_HAT3Y; }

void PrintAbsValues(const input_absinfo& a) {
    g_pConsole->Output("Values = { %d, %d, %d, %d, %d }\n", a.value, a.minimum, a.maximum, a.fuzz, a.flat);
}

// Decides whether the open device is a joystick and, if so, fills its record and reports it
// through the probed hook. The record must come in freshly cleared, since the counts are only ever
// increased here.
void Probe(int slot, EvdevDevice& d) {
    const int fd = d.fd;
    g_pConsole->Output("GAMEPAD: Enumerating %d\n", fd);
    uint8_t evBits[8] = {}, keyBits[96] = {}, absBits[8] = {}, relBits[8] = {};
    bool joystick = false;
    const int nEv = s_io->ioctl(fd, EVIOCGBIT(0, sizeof evBits), evBits);
    const int nKey = s_io->ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keyBits), keyBits);
    const int nAbs = s_io->ioctl(fd, EVIOCGBIT(EV_ABS, sizeof absBits), absBits);
    char name[128] = {};
    input_id id = {};
    // The conditions also do the loading: the name and id are filled by the ioctls inside them, so
    // the last branch can rely on both. A failure or a denied id leaves joystick false.
    if (nEv < 0 || nKey < 0 || nAbs < 0) {
        g_pConsole->Output("Something not big enough 1 : nEVBIT=%d, nKEYBIT=%d, nABSBIT=%d\n", nEv, nKey, nAbs);
    } else if (!TestBit(evBits, EV_KEY) || !TestBit(evBits, EV_ABS) || !TestBit(absBits, ABS_X) ||
               !TestBit(absBits, ABS_Y)) {
        g_pConsole->Output("Something not big enough 2\n");
    } else if (s_io->ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
        g_pConsole->Output("Nae name\n");
    } else if (s_io->ioctl(fd, EVIOCGID, &id) < 0) {
        g_pConsole->Output("no EBIOCGID\n");
    } else if (!Evdev_IsDenied(id.vendor, id.product)) {
        name[sizeof name - 1] = 0;
        g_pConsole->Output("Joystick: %s, bustype = %d, vendor = 0x%.4x, product = 0x%.4x, version = %d\n", name,
                           id.bustype, id.vendor, id.product, id.version);
        uint8_t* g = d.guid;
        std::memset(g, 0, 16);
        auto put16 = [&](int at, uint16_t v) {
            g[at] = (uint8_t)(v & 0xFF);
            g[at + 1] = (uint8_t)(v >> 8);
        };
        // Each 16-bit field is stored low byte first at a 4-byte step, so vendor 0x045e becomes
        // the bytes 5e 04 at offsets 4 and 5. The bytes between fields stay zero.
        put16(0, id.bustype);
        if (id.vendor && id.product) {
            put16(4, id.vendor);
            put16(8, id.product);
            put16(12, id.version);
        } else {
            // Up to 12 name bytes, no terminator; the rest stays zero.
            std::memcpy(g + 4, name, strnlen(name, 12));
        }
        joystick = true;
    }
    if (!joystick) {
        // The descriptor stays open: the slot is not probed again while the
        // path exists, and is closed when it goes.
        g_pConsole->Output("!!!!!Hmmmm we don't think this is a joystick!!!!!\n");
        return;
    }
    d.isJoystick = true;
    d.name = name;
    // 32 hex digits and the terminator. Each pass writes two digits and a terminator that the next
    // pass overwrites.
    char hex[33];
    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", d.guid[i]);
    g_pConsole->Output("looks like a joystick with guid : %s\n", hex);
    std::string mappingName;
    const bool mapped = s_hooks.findMapping && s_hooks.findMapping(d.guid, &mappingName);
    if (!mapped) g_pConsole->Output("Unable to find mapping for device \"%s\"\n", name);

    int one = 1;
    // The device was opened in blocking mode. Without this the read loop in ReadEvents would hang
    // the frame as soon as the queue was empty.
    s_io->ioctl(fd, FIONBIO, &one);
    std::memset(keyBits, 0, sizeof keyBits);
    std::memset(absBits, 0, sizeof absBits);
    // A failed query leaves an empty set, so the device just has no controls of that kind.
    if (s_io->ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keyBits), keyBits) < 0) std::memset(keyBits, 0, sizeof keyBits);
    if (s_io->ioctl(fd, EVIOCGBIT(EV_ABS, sizeof absBits), absBits) < 0) std::memset(absBits, 0, sizeof absBits);
    if (s_io->ioctl(fd, EVIOCGBIT(EV_REL, sizeof relBits), relBits) < 0) std::memset(relBits, 0, sizeof relBits);

    auto addButton = [&](int code) {
        if (!TestBit(keyBits, code)) return;
        g_pConsole->Output("Joystick has button: 0x%x\n", code);
        // Numbers are given in the order the codes are visited, so changing the order of the two
        // loops below would renumber the buttons that a mapping refers to.
        d.keyMap[code] = (uint16_t)d.buttonCount++;
    };
    // Joystick and gamepad codes come first and get the lowest numbers. A device with codes 0x130,
    // 0x131 and 0x01 numbers them 0, 1 and 2.
    for (int code = BTN_JOYSTICK; code < 767; code++) addButton(code);
    for (int code = 0; code < BTN_JOYSTICK; code++) addButton(code);

    for (int code = 0; code < 63; code++) {
        // Hat codes are absolute axes to the kernel but are counted separately below, so they must
        // not take an axis number.
        if (IsHatCode(code) || !TestBit(absBits, code)) continue;
        input_absinfo a = {};
        // An axis whose range can't be read gets no number, and the axes after it move down by
        // one.
        if (s_io->ioctl(fd, EVIOCGABS(code), &a) < 0) continue;
        g_pConsole->Output("Joystick has absolute axis: 0x%.2x\n", code);
        PrintAbsValues(a);
        d.absMap[code] = (uint16_t)d.axisCount++;
        d.correction[code] = Evdev_MakeCorrection(a.minimum, a.maximum, a.flat);
    }
    for (int hat = 0; hat < EVDEV_HATS; hat++) {
        // Each hat owns two neighbouring codes, X then Y: hat 1 uses ABS_HAT0X + 2 and + 3. One of
        // the two is enough for the hat to count.
        const int cx = ABS_HAT0X + 2 * hat, cy = cx + 1;
        const bool hx = TestBit(absBits, cx), hy = TestBit(absBits, cy);
        if (!hx && !hy) continue;
        input_absinfo a = {};
        if (s_io->ioctl(fd, EVIOCGABS(hx ? cx : cy), &a) < 0) continue;
        g_pConsole->Output("Joystick has hat %d\n", hat);
        PrintAbsValues(a);
        d.hatCount++;
    }
    if (TestBit(relBits, REL_X) || TestBit(relBits, REL_Y)) d.ballCount = 1;
    // Called last, when the counts and maps are complete. A mapping's name takes precedence over
    // the one the kernel reports.
    if (s_hooks.probed) s_hooks.probed(slot, d, mapped ? mappingName.c_str() : d.name.c_str());
}

void OpenAndProbe(int slot) {
    char path[sizeof EvdevDevice::path];
    std::snprintf(path, sizeof path, "/dev/input/event%d", slot);
    const int fd = s_io->open(path, O_RDONLY);
    EvdevDevice* d = s_devices[slot];
    // A slot that has never opened gets no record. One that has keeps its record, which is cleared
    // and left with fd -1 when the open fails.
    if (fd < 0 && !d) return;
    if (!d) d = s_devices[slot] = new EvdevDevice;
    ClearRecord(*d);
    std::memcpy(d->path, path, sizeof path);
    d->fd = fd;
    if (fd >= 0) Probe(slot, *d);
}

// The kernel reports an axis only when it changes, so a stick's present position has to be asked
// for. Axes without a usable correction are left as they are.
void ReReadAxes(EvdevDevice& d) {
    for (int code = 0; code < 63; code++) {
        if (IsHatCode(code) || !d.correction[code].used) continue;
        input_absinfo a = {};
        if (s_io->ioctl(d.fd, EVIOCGABS(code), &a) < 0) continue;
        const int32_t v = Evdev_Correct(d.correction[code], a.value);
        const int index = d.absMap[code];
        g_pConsole->Output("Joystick : Re-read Axis %d (%d) val= %d\n", index, code, v);
        if (index < d.axisCount) d.axes[index] = (float)v / 32767.0f;
    }
}

void ReadEvents(EvdevDevice& d) {
    // ClearRecord resets this flag, so the positions are fetched once after each open, before the
    // first events are applied.
    if (!d.resynchronised) {
        ReReadAxes(d);
        d.resynchronised = true;
    }
    input_event events[32];
    for (;;) {
        const ssize_t got = s_io->read(d.fd, events, sizeof events);
        // Ends the loop both when the queue is empty and on a read error; a vanished device is
        // noticed by the path check in Evdev_Update.
        if (got <= 0) break;
        const size_t n = std::min((size_t)got / sizeof(input_event), std::size(events));
        if (n == 0) break;
        for (size_t i = 0; i < n; i++) {
            const input_event& e = events[i];
            if (e.type == EV_SYN) {
                // The kernel sends this when its queue overflowed and events were lost, so the
                // axis positions are asked for again.
                if (e.code == SYN_DROPPED) {
                    g_pConsole->Output("Event SYN_DROPPED detected");
                    ReReadAxes(d);
                }
            } else if (e.type == EV_KEY) {
                if (e.code >= EVDEV_KEY_CODES) continue;
                const int b = d.keyMap[e.code];
                // The count test guards the array against codes that were given no button number.
                // The kernel's value is stored as it comes: 0 for release, 1 for press, 2 for
                // repeat.
                if (b < d.buttonCount) d.buttons[b] = (uint8_t)e.value;
            } else if (e.type == EV_ABS) {
                if (e.code >= EVDEV_ABS_CODES) continue;
                if (IsHatCode(e.code)) {
                    // The offset from ABS_HAT0X gives the hat in its upper bits and the component
                    // in its lowest: offset 3 is hat 1, Y.
                    const int hat = (e.code - ABS_HAT0X) / 2, comp = (e.code - ABS_HAT0X) & 1;
                    const int32_t state = e.value < 0 ? 0 : (e.value > 0 ? 2 : 1);
                    if (d.hatState[hat][comp] != state) {
                        d.hatState[hat][comp] = state;
                        if (hat < d.hatCount) d.hats[hat] = Evdev_HatValue(d.hatState[hat][0], d.hatState[hat][1]);
                    }
                } else {
                    const int a = d.absMap[e.code];
                    if (a < d.axisCount) d.axes[a] = (float)Evdev_Correct(d.correction[e.code], e.value) / 32768.0f;
                }
            }
        }
    }
}

}  // namespace

const EvdevIO& Evdev_SystemIO() { return kSystemIO; }
// Switch tables only while no device is open, since descriptors opened through one table would
// otherwise be read and closed through the other.
void Evdev_SetIO(const EvdevIO* io) { s_io = io ? io : &kSystemIO; }

// Works in doubled units, so that the centre, the sum of both limits, needs no halving. For 0 to
// 255 with flat 15 the sum is 255, low is 225 and high is 285, and raw values 113 to 142 read as
// 0.
EvdevAxisCorrection Evdev_MakeCorrection(int32_t minimum, int32_t maximum, int32_t flat) {
    EvdevAxisCorrection c;
    // An axis without a range stays unused, which also avoids scaling by an empty span.
    if (minimum == maximum) return c;
    c.used = true;
    const int64_t sum = (int64_t)minimum + maximum, f2 = 2 * (int64_t)flat;
    c.low = (int32_t)std::clamp<int64_t>(sum - f2, INT32_MIN, INT32_MAX);
    c.high = (int32_t)std::clamp<int64_t>(sum + f2, INT32_MIN, INT32_MAX);
    const int64_t divisor = (int64_t)maximum - minimum - 4 * (int64_t)flat;
    // A divisor of 0 means the flat zone takes up the whole span; the coefficient is then 0 and
    // the axis reads 0.
    c.coefficient = divisor == 0 ? 0 : (int32_t)std::clamp<int64_t>(0x10000000LL / divisor, INT32_MIN, INT32_MAX);
    return c;
}

// Scales a raw value to -32768 to 32767. With limits 0 and 255 and flat 0 the coefficient is
// 1052688: raw 255 doubles to 510, and 255 * 1052688 >> 13 is 32767, while raw 0 gives -32768. An
// unused correction only clamps.
int32_t Evdev_Correct(const EvdevAxisCorrection& c, int32_t value) {
    int64_t v = value;
    if (c.used) {
        // 64-bit arithmetic keeps the doubling of any 32-bit value from overflowing.
        const int64_t w = 2 * v;
        if (w > c.low && w < c.high) v = 0;
        else if (w > c.low) v = ((w - c.high) * c.coefficient) >> 13;
        else v = ((w - c.low) * c.coefficient) >> 13;
    }
    return (int32_t)std::clamp<int64_t>(v, -32768, 32767);
}

int32_t Evdev_HatValue(int32_t xState, int32_t yState) {
    // Rows are Y and columns X. The values combine bits: 1 up, 2 right, 4 down, 8 left, so both
    // states at 0 give 9, up and left.
    static const int32_t kTable[3][3] = {{9, 1, 3}, {8, 0, 2}, {12, 4, 6}};
    if ((uint32_t)xState > 2 || (uint32_t)yState > 2) return 0;
    return kTable[yState][xState];
}

bool Evdev_IsDenied(uint16_t vendor, uint16_t product) {
    // Vendor in the upper half and product in the lower, the layout of the kDenied entries.
    const uint32_t key = ((uint32_t)vendor << 16) | product;
    return std::find(std::begin(kDenied), std::end(kDenied), key) != std::end(kDenied);
}

void Evdev_Init(const EvdevPadHooks& hooks) {
    s_hooks = hooks;
    s_frame = 0;
    // Without the device folder (a machine or container with no input
    // devices) every slot's open would fail: one look at the folder spares
    // the 32 failed opens of every start. The frame's probing (Evdev_Update)
    // still finds a pad plugged in later.
    if (s_io == &kSystemIO && ::access("/dev/input", F_OK) != 0) return;
    for (int slot = 0; slot < EVDEV_SLOTS; slot++) OpenAndProbe(slot);
}

void Evdev_Update() {
    s_frame++;
    for (int slot = 0; slot < EVDEV_SLOTS; slot++) {
        if (!s_devices[slot] || s_devices[slot]->fd < 0) {
            // One slot has its turn per frame, which spreads the cost of failed opens. With 32
            // slots, frame 33 retries slot 1, and a newly plugged pad is found within 32 frames.
            if ((uint64_t)slot == s_frame % EVDEV_SLOTS) OpenAndProbe(slot);
            continue;
        }
        EvdevDevice& d = *s_devices[slot];
        // An open descriptor outlives its device node, so the path is checked each frame. The lost
        // hook is called for slots that held no joystick as well.
        if (s_io->access(d.path, F_OK) != 0) {
            s_io->close(d.fd);
            d.fd = -1;
            d.isJoystick = false;
            if (s_hooks.lost) s_hooks.lost(slot);
            continue;
        }
        // Devices rejected by Probe keep their descriptor but are never read.
        if (!d.isJoystick) continue;
        // Repeated each frame until isConnected reports the slot as connected, and done before the
        // read so that the pad is announced ahead of its first values.
        if (s_hooks.isConnected && !s_hooks.isConnected(slot) && s_hooks.connect) s_hooks.connect(slot, d);
        ReadEvents(d);
        if (s_hooks.deliver) s_hooks.deliver(slot, d);
    }
}

void Evdev_Shutdown() {
    // The reference lets the loop clear the slot itself, so a second call finds nothing left to
    // close or delete. Pointers obtained from Evdev_Device are invalid afterwards.
    for (EvdevDevice*& d : s_devices) {
        if (d && d->fd >= 0) s_io->close(d->fd);
        delete d;
        d = nullptr;
    }
    s_hooks = EvdevPadHooks{};
}

// A record also exists for a slot whose device was lost or rejected, so a non-null result does not
// mean a working pad; isJoystick tells that.
const EvdevDevice* Evdev_Device(int slot) {
    return slot >= 0 && slot < EVDEV_SLOTS ? s_devices[slot] : nullptr;
}
