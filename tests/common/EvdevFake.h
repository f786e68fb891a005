// Recorded event devices for tests: each slot may hold a device read from
// the evemu text format (N: name, I: bus vendor product version, B: bit
// masks, A: axis ranges, E: events), served through the EvdevIO table. Each
// call of ReleaseFrame hands the next report (events up to and including a
// SYN_REPORT) of every device to its reader; reads answer EAGAIN after that.
#pragma once
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "linux/Evdev.h"

namespace evfake {

// Parse fills the capability fields that Ioctl answers from and the reports in frames; Queue moves
// a report into pending, the only place Read takes events from.
struct Device {
    std::string name;
    input_id id = {};
    // One row per event type, indexed by the type number. 96 bytes hold 768 bits, enough for the
    // widest mask, that of the keys.
    uint8_t bits[EV_MAX + 1][96] = {};
    input_absinfo abs[ABS_CNT] = {};
    std::vector<std::vector<input_event>> frames;
    size_t nextFrame = 0;
    std::deque<input_event> pending;
    // Checked by Open, Access and ReleaseFrame only: after it turns false, a descriptor already
    // open still answers Ioctl and drains what is pending.
    bool present = true;

    // Parses the evemu text; false on a line it cannot read.
    bool Parse(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        int lastType = -1, offset = 0;
        std::vector<input_event> frame;
        while (std::getline(in, line)) {
            if (line.size() < 2 || line[0] == '#') continue;
            const char tag = line[0];
            const char* rest = line.c_str() + 2;
            if (tag == 'N') {
                name = rest + (rest[0] == ' ' ? 1 : 0);
            } else if (tag == 'I') {
                unsigned b, v, p, ver;
                if (std::sscanf(rest, "%x %x %x %x", &b, &v, &p, &ver) != 4) return false;
                id = {(uint16_t)b, (uint16_t)v, (uint16_t)p, (uint16_t)ver};
            } else if (tag == 'B') {
                std::istringstream f(rest);
                unsigned type;
                f >> std::hex >> type;
                if (type > EV_MAX) return false;
                // A mask may span several B lines, so the offset runs on while the type repeats:
                // two lines of eight bytes for type 1 fill bytes 0 to 7, then 8 to 15. A change of
                // type starts again at byte 0.
                if ((int)type != lastType) offset = 0;
                lastType = (int)type;
                unsigned byte;
                while (f >> std::hex >> byte)
                    if (offset < 96) bits[type][offset++] = (uint8_t)byte;
            } else if (tag == 'A') {
                unsigned code;
                int mn, mx, fuzz, flat, res = 0;
                // The resolution may be missing: five converted fields are enough, and res then
                // stays 0.
                if (std::sscanf(rest, "%x %d %d %d %d %d", &code, &mn, &mx, &fuzz, &flat, &res) < 5 || code >= ABS_CNT)
                    return false;
                abs[code].minimum = mn;
                abs[code].maximum = mx;
                abs[code].fuzz = fuzz;
                abs[code].flat = flat;
                abs[code].resolution = res;
                // The line gives no current value, so the axis starts at its middle: 0 to 255
                // gives 127.
                abs[code].value = (mn + mx) / 2;
            } else if (tag == 'E') {
                double t;
                unsigned type, code;
                int value;
                // The time must be there for the line to parse, but is not kept; the event's own
                // time stays zero.
                if (std::sscanf(rest, "%lf %x %x %d", &t, &type, &code, &value) != 4) return false;
                input_event e = {};
                e.type = (uint16_t)type;
                e.code = (uint16_t)code;
                e.value = value;
                frame.push_back(e);
                if (type == EV_SYN && code == SYN_REPORT) {
                    frames.push_back(frame);
                    frame.clear();
                }
            }
        }
        // Events after the last SYN_REPORT become a final report that has no SYN_REPORT of its
        // own.
        if (!frame.empty()) frames.push_back(frame);
        return true;
    }
    // The axis state changes here and not in Read, so an axis query already gives the newest value
    // while older events still wait in pending.
    void Queue(const std::vector<input_event>& events) {
        for (const input_event& e : events) {
            if (e.type == EV_ABS && e.code < ABS_CNT) abs[e.code].value = e.value;
            pending.push_back(e);
        }
    }
};

struct Registry {
    std::map<int, std::shared_ptr<Device>> slots;
    int closes = 0;
    int opens = 0;
};
inline Registry& Reg() {
    static Registry r;
    return r;
}

// Slot 3 becomes descriptor 1003; ByFd takes the same 1000 off again, so the two must change
// together.
inline int FdOf(int slot) { return 1000 + slot; }
inline Device* ByFd(int fd) {
    auto it = Reg().slots.find(fd - 1000);
    return it == Reg().slots.end() ? nullptr : it->second.get();
}
inline int SlotOfPath(const char* path) {
    int slot = -1;
    return std::sscanf(path, "/dev/input/event%d", &slot) == 1 ? slot : -1;
}

inline int Open(const char* path, int) {
    const int slot = SlotOfPath(path);
    auto it = Reg().slots.find(slot);
    if (it == Reg().slots.end() || !it->second->present) {
        errno = ENOENT;
        return -1;
    }
    Reg().opens++;
    return FdOf(slot);
}

inline int Ioctl(int fd, unsigned long request, void* arg) {
    Device* d = ByFd(fd);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    // Accepted without effect, since Read never blocks.
    if (request == FIONBIO) return 0;
    const unsigned nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (_IOC_TYPE(request) != 'E') return -1;
    // EVIOCGBIT carries the event type in its number: 0x23 asks for row 3, the absolute axes, and
    // 0x20 for the mask of types. At most 96 bytes are written, and the count is returned.
    if (nr >= 0x20 && nr < 0x20 + EV_MAX + 1) {
        const unsigned n = std::min(size, 96u);
        std::memcpy(arg, d->bits[nr - 0x20], n);
        return (int)n;
    }
    // EVIOCGABS carries the axis code the same way. An axis missing from the mask is refused: code
    // 0x11 is looked up in byte 2, bit 1.
    if (nr >= 0x40 && nr < 0x40 + ABS_CNT) {
        const unsigned code = nr - 0x40;
        if (!((d->bits[EV_ABS][code / 8] >> (code % 8)) & 1)) return -1;
        std::memcpy(arg, &d->abs[code], sizeof(input_absinfo));
        return 0;
    }
    if (nr == 0x06) {
        if (d->name.empty()) return -1;
        std::snprintf(static_cast<char*>(arg), size, "%s", d->name.c_str());
        // The length counts the ending zero and is capped at the caller's buffer.
        return (int)std::min<size_t>(d->name.size() + 1, size);
    }
    if (nr == 0x02) {
        std::memcpy(arg, &d->id, sizeof(input_id));
        return 0;
    }
    return -1;
}

inline ssize_t Read(int fd, void* buffer, size_t bytes) {
    Device* d = ByFd(fd);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    size_t n = 0;
    auto* out = static_cast<input_event*>(buffer);
    // Only whole events are copied; those that do not fit wait for the next call.
    while (!d->pending.empty() && (n + 1) * sizeof(input_event) <= bytes) {
        out[n++] = d->pending.front();
        d->pending.pop_front();
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return (ssize_t)(n * sizeof(input_event));
}

inline int Access(const char* path, int) {
    auto it = Reg().slots.find(SlotOfPath(path));
    return it != Reg().slots.end() && it->second->present ? 0 : -1;
}

// Leaves pending and nextFrame alone, so a device opened again goes on where it stopped.
inline int Close(int) {
    Reg().closes++;
    return 0;
}

inline const EvdevIO kIO = {Open, Ioctl, Read, Access, Close};

// Installs the recorded devices (slot -> evemu text) and the table.
inline void Install(const std::map<int, std::string>& devices) {
    // Drops the devices of an earlier Install and sets both counters back to zero.
    Reg() = Registry{};
    for (const auto& [slot, text] : devices) {
        auto d = std::make_shared<Device>();
        d->Parse(text);
        Reg().slots[slot] = d;
    }
    Evdev_SetIO(&kIO);
}

inline void Uninstall() {
    Evdev_SetIO(nullptr);
    Reg() = Registry{};
}

// Hands every present device its next recorded report.
inline void ReleaseFrame() {
    for (auto& [slot, d] : Reg().slots) {
        // An absent device keeps its place in the recording, and one that has run out gets nothing
        // more.
        if (!d->present || d->nextFrame >= d->frames.size()) continue;
        d->Queue(d->frames[d->nextFrame++]);
    }
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace evfake
