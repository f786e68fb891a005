// One player's input for one frame (`GameInput`), the bit reader and writer
// over a byte buffer, and the delta codec that carries input runs on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

#define GAMEINPUT_MAX_BYTES 10
#define GAMEINPUT_MAX_PLAYERS 3
constexpr int kGameInputBytes = GAMEINPUT_MAX_BYTES * GAMEINPUT_MAX_PLAYERS;  // 30

class BitVectorReader {
public:
    BitVectorReader(const uint8_t* data, uint32_t totalBits) : _data(data), _total_number_of_bits(totalBits) {}
    // Local use: a read past the end is a broken invariant.
    uint8_t Read(uint32_t number_of_bits);
    // Outside data: false (nothing consumed) when the bits are not there.
    bool TryRead(uint32_t number_of_bits, uint8_t* out);
    uint32_t Offset() const { return _offset; }
    uint32_t TotalBits() const { return _total_number_of_bits; }

private:
    const uint8_t* _data;
    uint32_t _total_number_of_bits;
    uint32_t _offset = 0;
};

class BitVectorWriter {
public:
    BitVectorWriter(uint8_t* data, uint64_t sizeBits) : _data(data), _size(sizeBits) {}
    void Write(uint8_t val, uint32_t number_of_bits);
    uint32_t Offset() const { return _offset; }

private:
    uint8_t* _data;
    uint64_t _size;
    uint32_t _offset = 0;
};

struct GameInput {
    static constexpr int NullFrame = -1;
    int32_t generation = -1;
    int32_t frame = -1;
    int32_t size = 0;
    uint8_t bits[kGameInputBytes] = {};

    void Init(const uint8_t* bytes, int32_t size);
    bool Equals(const GameInput& other, bool bitsOnly) const;
    // Same bytes among the first `size` (no logging); the hot-path compare.
    bool SameBits(const GameInput& other) const;
    size_t Describe(char* buf, size_t capacity, bool withFrame) const;
    void EncodeDelta(const GameInput& reference, BitVectorWriter& writer) const;
    // Decodes one record. Returns false when the stream is malformed (runs
    // out, or names a bit or byte beyond this record's size); the record is
    // then unchanged only when `apply` is false, so callers decode into a copy.
    bool DecodeDelta(BitVectorReader& reader, bool apply);
};
