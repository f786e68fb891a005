// CStream: the runtime's growable little-endian byte stream (integers, reals,
// length-prefixed strings, raw bytes, a hexadecimal text form and zlib
// compression of a whole stream), plus base64 and URL encoding.
//
// For reading, capacity is the readable size. Reads at or past the end give
// 0, null or nothing; a 4- or 8-byte read with fewer bytes left gives 0 and
// moves the position to the end (so read loops always finish). Lengths read
// from a stream are outside input: nothing is allocated or copied beyond the
// bytes actually present.
#pragma once
#include <cstdint>

class CStream {
public:
    explicit CStream(int64_t capacity = 0);
    ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Borrows a buffer (never freed or resized by the stream).
    void InitView(void* data, int64_t size);

    void WriteInteger(int32_t value);
    void WriteBool(int32_t value);  // low byte, then three zero bytes
    void WriteInt64(int64_t value);
    void WriteReal(double value);
    void WriteString(const char* text);  // u32 length (0 for null), bytes
    int64_t WriteBytes(const void* source, int64_t n);  // n, or 0 on failure
    int64_t Reserve(int64_t n);  // room for n more bytes; n, or 0

    int32_t ReadInteger();
    bool ReadBool();
    int64_t ReadInt64();
    double ReadReal();
    // Null for a stored length 0; a new empty text at the very end; otherwise
    // a new NUL-terminated block (memory manager) with the bytes that remain,
    // at most the stored length of them.
    char* ReadString();
    int64_t ReadBytes(void* destination, int64_t n);
    void SkipString();
    // New stream holding a copy of the next length-prefixed block.
    CStream* ReadStream();
    // origin 0 start, 1 current, 2 end; the position never goes below 0.
    int64_t Seek(int64_t offset, int origin);

    int64_t GetPosition() const { return m_position; }
    void SetPosition(int64_t position) { m_position = position < 0 ? 0 : position; }
    int64_t GetCapacity() const { return m_capacity; }
    uint8_t* GetData() const { return m_data; }
    bool IsExternal() const { return m_external; }

    // n = 0: all of the source's capacity bytes appended, source position at
    // its end. n > 0 and asView: dest borrows n bytes at the source position.
    // n > 0 copying: up to n bytes from the source position appended. Returns
    // the bytes taken; the source position advances by them.
    static int64_t CopyFrom(CStream* destination, CStream* source, int64_t n, bool asView);

    // Reads the named file from the save area, else from the bundle, keeping
    // the bytes after the first skip bytes. False when neither has it.
    bool LoadFromFile(const char* path, int64_t skip);
    // Writes bytes 0 .. position - 1 to the file; false when it cannot.
    bool SaveToFile(const char* path) const;

    // 2 x position upper-case hex digits (memory manager), null when empty.
    char* ToHexString() const;
    // Pairs of hex digits up to the first bad pair or odd trailing digit.
    void FromHexString(const char* text);

    // Replaces the contents by an owned copy of the bytes (position 0).
    bool Assign(const void* bytes, int64_t n);

private:
    bool Ensure(int64_t n);
    void ReleaseData();
    // Reads exactly n bytes or, with fewer left, moves to the end: false.
    bool ReadExact(void* out, int64_t n);

    bool m_external = false;
    int64_t m_capacity = 0;
    int64_t m_position = 0;
    uint8_t* m_data = nullptr;
};

// Writes a u32 length and the zlib deflate (default level) of the source's
// bytes 0 .. capacity - 1. Returns 0 (Z_OK) or zlib's error code, -1 when the
// output cannot grow.
int ZCompressStream(CStream* destination, CStream* source);
// Reads a u32 length at the position and inflates that many following bytes
// into a new stream (position 0); null on failure.
CStream* ZDecompressStream(CStream* stream);

// Standard base64 with "=" padding into buffer (NUL-terminated). The buffer
// must hold 4 * ceil(n / 3) + 1 bytes; otherwise nothing is written past it,
// a runtime error is raised and -1 returned. Returns the text length.
int base64_encode(const void* bytes, int n, char* buffer, int size);
// Decodes groups of four; stops at "=", a character outside the alphabet or
// the end; never writes at or past buffer + size. Returns bytes written.
int base64_decode(const char* text, int size, void* buffer, bool bounded);
int base64_DecodedLength(const char* text);

// Percent-encoding (letters, digits, "-._~" kept); null for an empty text.
// The result is a memory-manager block.
char* String_UrlEncode(const char* text);
void String_QuotesToSpaces(char* text);
// Copy into one of four rotating static buffers, each byte XOR a fixed key;
// at most 4,095 bytes are kept.
const char* String_Scramble(const char* text);
