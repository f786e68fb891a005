// A little-endian cursor over a block of bytes that never reads outside it.
// A read past the end fails the cursor: `ok` turns false, that read and every
// later one answer 0, and the owner's Overrun() is told once so it can say why.
#pragma once
#include <cstdint>
#include <cstring>

template <class Owner>
struct ByteCursorT {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
    bool ok = true;

    ByteCursorT(const uint8_t* d, uint64_t s, uint64_t at = 0) : data(d), size(s), pos(at) {}

    uint64_t Left() const { return ok && pos <= size ? size - pos : 0; }
    bool Has(uint64_t n) const { return n <= Left(); }

    uint32_t U32() {
        if (!Has(4)) {
            Overran();
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, data + pos, 4);
        pos += 4;
        return v;
    }
    int32_t I32() { return int32_t(U32()); }
    float F32() {
        const uint32_t u = U32();
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    // The next n bytes in place, or null (and a failed cursor) when they run
    // past the end.
    const uint8_t* Bytes(uint64_t n) {
        if (!Has(n)) {
            Overran();
            return nullptr;
        }
        const uint8_t* q = data + pos;
        pos += n;
        return q;
    }

private:
    void Overran() {
        if (ok) static_cast<Owner*>(this)->Overrun();
        ok = false;
    }
};

// The plain cursor, for readers that only need to know that a read failed.
struct ByteCursor : ByteCursorT<ByteCursor> {
    using ByteCursorT::ByteCursorT;
    void Overrun() {}
};
