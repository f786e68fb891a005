// Game input records and their delta coding against the previous record.
#include "rollback/lib/GameInput.h"

#include <cstdio>
#include <cstring>

#include "rollback/lib/Rollback_Diag.h"

// Packs bits into a byte buffer and codes one input record as its difference from a reference
// record. Bits fill each byte from the lowest up, and the reader and writer each advance one
// offset, so fields must be read in the order and widths they were written. A coded record is a
// changed flag, a two-bit mode and then changed bits, changed bytes or the whole record.
// EncodeDelta and DecodeDelta each derive the index widths from the record size, so both ends must
// agree on it beforehand. DecodeDelta patches a record that already holds the reference bytes.
uint8_t BitVectorReader::Read(uint32_t number_of_bits) {
    RB_ASSERT(number_of_bits <= 8);
    RB_ASSERT((_offset + number_of_bits) <= _total_number_of_bits);
    uint8_t v = 0;
    TryRead(number_of_bits, &v);
    return v;
}

// The whole length is checked before the offset moves, so a failed read consumes nothing and
// leaves out untouched. The sum is taken in 64 bits so that a large offset cannot wrap past the
// check.
bool BitVectorReader::TryRead(uint32_t number_of_bits, uint8_t* out) {
    if (number_of_bits > 8 || (uint64_t)_offset + number_of_bits > _total_number_of_bits) return false;
    uint8_t v = 0;
    for (uint32_t i = 0; i < number_of_bits; ++i, ++_offset)
        if (_data[_offset >> 3] & (1u << (_offset & 7))) v |= (uint8_t)(1u << i);
    *out = v;
    return true;
}

void BitVectorWriter::Write(uint8_t val, uint32_t number_of_bits) {
    RB_ASSERT(number_of_bits <= 8);
    RB_ASSERT(val < (1u << number_of_bits));
    RB_ASSERT((_offset + number_of_bits) <= _size);
    for (uint32_t i = 0; i < number_of_bits; ++i, ++_offset) {
        const uint8_t mask = (uint8_t)(1u << (_offset & 7));
        // Zero bits are cleared explicitly, so the buffer need not be zeroed before writing.
        if (val & (1u << i))
            _data[_offset >> 3] |= mask;
        else
            _data[_offset >> 3] &= (uint8_t)~mask;
    }
}

// Null bytes give an all-zero record; otherwise bytes must hold at least new_size bytes.
// Generation and frame become -1, so the caller sets them afterwards.
void GameInput::Init(const uint8_t* bytes, int32_t new_size) {
    RB_ASSERT(new_size);
    RB_ASSERT(new_size <= GAMEINPUT_MAX_BYTES * GAMEINPUT_MAX_PLAYERS);
    generation = -1;
    frame = -1;
    size = new_size;
    memset(bits, 0, sizeof bits);
    if (bytes) memcpy(bits, bytes, (size_t)new_size);
}

bool GameInput::SameBits(const GameInput& other) const {
    return size == other.size && memcmp(bits, other.bits, (size_t)size) == 0;
}

// Every mismatch is logged before returning, so one call shows all the differences rather than the
// first.
bool GameInput::Equals(const GameInput& other, bool bitsOnly) const {
    bool same = true;
    if (!bitsOnly) {
        if (generation != other.generation) {
            Rollback_Log("generations don't match: %d, %d\n", generation, other.generation);
            same = false;
        }
        if (frame != other.frame) {
            Rollback_Log("frames don't match: %d, %d\n", frame, other.frame);
            same = false;
        }
    }
    if (size != other.size) {
        Rollback_Log("sizes don't match: %d, %d\n", size, other.size);
        same = false;
    }
    if (size > 0 && memcmp(bits, other.bits, (size_t)size) != 0) {
        Rollback_Log("bits don't match\n");
        same = false;
    }
    RB_ASSERT(size && other.size);
    return same;
}

size_t GameInput::Describe(char* buf, size_t capacity, bool withFrame) const {
    RB_ASSERT(buf);
    RB_ASSERT(size);
    size_t used = 0;
    auto append = [&](const char* text) {
        const size_t n = strlen(text);
        if (capacity == 0) return;
        // One byte stays reserved for the terminator, so long text is cut and used never exceeds
        // capacity - 1.
        const size_t room = capacity - 1 - used;
        const size_t take = n < room ? n : room;
        memcpy(buf + used, text, take);
        used += take;
        buf[used] = 0;
    };
    if (capacity) buf[0] = 0;
    char head[96];
    if (withFrame)
        snprintf(head, sizeof head, "(gen: %d, frame: %d, size: %d, bits:", generation, frame, size);
    else
        snprintf(head, sizeof head, "(size:%d, bits:", size);
    append(head);
    for (int i = 0; i < size * 8; ++i) {
        if (i % 8 == 0) append(" ");
        // The lowest bit prints first: a byte of 5 appears as 10100000.
        append((bits[i / 8] >> (i % 8)) & 1 ? "1" : "0");
    }
    append(")");
    // The result is the space left, counting the terminator's byte, so a caller can append at that
    // point.
    return capacity ? capacity - used : 0;
}

// The reference must have this record's size, since only this size is used to walk both.
void GameInput::EncodeDelta(const GameInput& reference, BitVectorWriter& w) const {
    const int n = size;
    int changedBits = 0, changedBytes = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t d = (uint8_t)(bits[i] ^ reference.bits[i]);
        if (d) {
            ++changedBytes;
            changedBits += __builtin_popcount(d);
        }
    }
    if (!changedBytes) {
        w.Write(0, 1);
        return;
    }
    w.Write(1, 1);
    const unsigned raw = (unsigned)n * 8;
    // Four bits name indices 0 to 15, enough for the bits of a two-byte record; eight bits cover
    // all 240 bits of a 30-byte one.
    const unsigned bitIndexWidth = n * 8 <= 16 ? 4 : 8;
    const unsigned byteIndexWidth = n <= 16 ? 4 : 8;
    const unsigned bitCost = (unsigned)changedBits * (1 + bitIndexWidth);
    const unsigned byteCost = (unsigned)changedBytes * (n <= 16 ? 12 : 16);
    int mode;
    // For 10 bytes raw is 80. One changed bit costs 9 against 12, so mode 0 wins; two changed bits
    // in one byte cost 18 against 12, so mode 1 does. Seven changed bytes with two bits each cost
    // 126 and 84, so the record goes whole.
    if (bitCost < raw && bitCost < byteCost)
        mode = 0;
    else if (byteCost < raw)
        mode = 1;
    else
        mode = 2;
    w.Write((uint8_t)mode, 2);
    if (mode == 0) {
        for (int i = 0; i < n * 8; ++i) {
            const uint8_t now = (bits[i / 8] >> (i % 8)) & 1;
            if (now == ((reference.bits[i / 8] >> (i % 8)) & 1)) continue;
            w.Write(1, 1);
            w.Write((uint8_t)i, bitIndexWidth);
            w.Write(now, 1);
        }
        // Each entry starts with a 1 flag, so this 0 ends the list without a count.
        w.Write(0, 1);
    } else if (mode == 1) {
        for (int i = 0; i < n; ++i) {
            if (bits[i] == reference.bits[i]) continue;
            w.Write(1, 1);
            w.Write((uint8_t)i, byteIndexWidth);
            w.Write(bits[i], 8);
        }
        w.Write(0, 1);
    } else {
        for (int i = 0; i < n; ++i) w.Write(bits[i], 8);
    }
}

bool GameInput::DecodeDelta(BitVectorReader& r, bool apply) {
    if (size < 1 || size > kGameInputBytes) return false;
    uint8_t changed = 0, mode = 0, flag = 0, index = 0, value = 0;
    if (!r.TryRead(1, &changed)) return false;
    if (!changed) return true;
    if (!r.TryRead(2, &mode)) return false;
    if (mode == 2) {
        for (int i = 0; i < size; ++i) {
            if (!r.TryRead(8, &value)) return false;
            if (apply) bits[i] = value;
        }
        return true;
    }
    if (mode == 3) return true;
    const bool byteMode = mode == 1;
    // These widths must stay equal to EncodeDelta's, or every later field is read from the wrong
    // offset.
    const unsigned width = byteMode ? (size <= 16 ? 4u : 8u) : (size * 8 <= 16 ? 4u : 8u);
    const int limit = byteMode ? size : size * 8;
    for (;;) {
        if (!r.TryRead(1, &flag)) return false;
        if (!flag) return true;
        if (!r.TryRead(width, &index) || !r.TryRead(byteMode ? 8 : 1, &value)) return false;
        // The index field can name more than the record holds: with 10 bytes, a four-bit byte
        // index reaches 15, so 10 to 15 are refused here. Entries applied before this one stay
        // applied.
        if (index >= limit) {
            Rollback_Log("input codec names %s %d beyond a %d-byte record; message dropped.\n",
                         byteMode ? "byte" : "bit", index, size);
            return false;
        }
        // Without apply the entries are still read and checked, so the reader ends at the same
        // offset either way.
        if (!apply) continue;
        if (byteMode)
            bits[index] = value;
        else if (value)
            bits[index / 8] |= (uint8_t)(1u << (index % 8));
        else
            bits[index / 8] &= (uint8_t)~(1u << (index % 8));
    }
}
