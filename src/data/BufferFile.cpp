// The whole-file buffer behind every script-visible file (see BufferFile.h).
// Bytes grow by doubling their block, so a file written byte by byte costs
// amortised constant time per byte; the file length itself grows exactly.
#include "data/BufferFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Support_FileM.h"

namespace {

// Grows the block to at least need bytes by doubling from 64 or the present capacity: from
// capacity 0, a need of 200 tries 64, 128 and then 256. Answers false, with the old block
// untouched, when need passes 0x7ffffffe or the allocation fails. Growth moves the bytes, so
// pointers into data must be taken again afterwards.
bool Reserve(CBufferFile* f, int64_t need) {
    if (need <= f->capacity) return true;
    if (need > 0x7ffffffe) return false;
    int64_t cap = f->capacity < 64 ? 64 : f->capacity;
    while (cap < need) cap *= 2;
    // need was checked against this limit above, so the clipped block is still large enough.
    if (cap > 0x7ffffffe) cap = 0x7ffffffe;
    auto* block = static_cast<uint8_t*>(KN_ALLOC(uint64_t(cap)));
    if (!block) return false;
    if (f->size > 0) std::memcpy(block, f->data, size_t(f->size));
    // BufferFile_Write relies on this zeroed tail: when the cursor lies past the size, the gap it
    // jumps over becomes part of the file and reads as zeros.
    std::memset(block + f->size, 0, size_t(cap - f->size));
    KN_FREE(f->data);
    f->data = block;
    f->capacity = int32_t(cap);
    return true;
}

char* CopyText(const char* s) {
    const size_t n = std::strlen(s);
    char* c = static_cast<char*>(KN_ALLOC(n + 1));
    if (c) std::memcpy(c, s, n + 1);
    return c;
}

// Adopts a memory-manager block as the file's bytes.
CBufferFile* NewFile(uint8_t* bytes, int32_t length) {
    auto* f = new CBufferFile();
    f->data = bytes;
    // Capacity is the bare length, so a write past the end first moves the bytes to a larger
    // block.
    f->capacity = bytes ? length : 0;
    f->size = f->usedSize = bytes ? length : 0;
    return f;
}

}  // namespace

CBufferFile* BufferFile_Open(const char* name, const char* mode) {
    if (!name || !mode) return nullptr;
    const bool text = std::strchr(mode, 't'), read = std::strchr(mode, 'r'), write = std::strchr(mode, 'w'),
               append = std::strchr(mode, 'a'), update = std::strchr(mode, '+');
    CBufferFile* f = nullptr;
    if (read || append) {
        int length = 0;
        uint8_t* bytes = LoadSave_ReadBundleFile(name, &length);
        if (!bytes) bytes = LoadSave_ReadSaveFile(name, &length);
        if (bytes) {
            f = NewFile(bytes, length);
            // The mark is stepped over, not removed: it stays in data and is written back if the
            // mode also writes.
            if (text && length > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) f->cursor = 3;
        }
    }
    if (write || append || update) {
        // The file starts empty when nothing was loaded, which includes 'w' without 'r' or 'a'.
        // With 'r' or 'a' the loaded bytes are kept and go back with the rest on close.
        if (!f) f = NewFile(nullptr, 0);
        else if (append) f->cursor = f->size;
        const int32_t used = f->usedSize > f->cursor ? f->usedSize : f->cursor;
        f->usedSize = used < f->size ? used : f->size;
        f->fileName = CopyText(name);
        f->writeBack = true;
    }
    if (f) f->textMode = text;
    return f;
}

CBufferFile* BufferFile_OpenFromBytes(const void* bytes, int32_t length) {
    CBufferFile* f = NewFile(nullptr, 0);
    // A length of zero or less, or a failed allocation, still answers an open file, but an empty
    // one.
    if (length > 0 && Reserve(f, length)) {
        std::memcpy(f->data, bytes, size_t(length));
        f->size = f->usedSize = length;
    }
    return f;
}

bool BufferFile_Close(CBufferFile* file) {
    if (!file) return false;
    bool ok = true;
    if (file->writeBack && file->fileName) {
        // Writes stay in memory until here, and the bytes are freed below even on failure, so the
        // caller cannot try the same file again.
        ok = LoadSave_WriteSaveFile(file->fileName, file->data, size_t(file->usedSize));
        if (!ok) g_pConsole->Output("Unable to write file %s\n", file->fileName);
    }
    KN_FREE(file->fileName);
    KN_FREE(file->data);
    delete file;
    return ok;
}

int32_t BufferFile_Tell(const CBufferFile* file) { return file ? file->cursor : 0; }

int32_t BufferFile_Seek(CBufferFile* file, int32_t offset, int32_t origin) {
    if (!file) return 0;
    switch (origin) {
    case 0: file->cursor = offset > 0 ? offset : 0; break;
    case 1: {
        // Summed in 64 bits so that a large step clips to 0 or 0x7fffffff instead of overflowing.
        int64_t c = int64_t(file->cursor) + offset;
        file->cursor = int32_t(c < 0 ? 0 : (c > 0x7fffffff ? 0x7fffffff : c));
        break;
    }
    case 2: {
        // In a 100-byte file an offset of 10 lands on 90, one of 500 on 0, and a negative one on
        // the end.
        int32_t back = offset > 0 ? offset : 0;
        if (back > file->size) back = file->size;
        file->cursor = file->size - back;
        break;
    }
    default: break;
    }
    return file->cursor;
}

bool BufferFile_Eof(const CBufferFile* file) { return !file || file->cursor >= file->size; }

bool BufferFile_Eol(const CBufferFile* file) {
    // The end of the file counts as the end of a line, which also keeps the byte access below
    // inside the file.
    if (BufferFile_Eof(file)) return true;
    const uint8_t c = file->data[file->cursor];
    return c == '\r' || c == '\n';
}

int32_t BufferFile_GetChar(CBufferFile* file) {
    if (!file) return -1;
    if (file->cursor < 0 || file->cursor >= file->size) {
        if (file->cursor < 0x7fffffff) ++file->cursor;
        return -1;
    }
    // A byte of 0xFF also comes back as -1, so BufferFile_Eof is needed to tell it from the end.
    return int32_t(int8_t(file->data[file->cursor++]));
}

int32_t BufferFile_ReadReal(CBufferFile* file, double* value) {
    *value = 0;
    if (!file) return 0;
    while (file->cursor >= 0 && file->cursor < file->size && std::isspace(file->data[file->cursor])) ++file->cursor;
    if (file->cursor < 0 || file->cursor >= file->size) return 0;
    // The block always has a zero byte behind the file's bytes (capacity is
    // made one larger when needed), so strtod stops inside it.
    if (file->size >= file->capacity && !Reserve(file, int64_t(file->size) + 1)) return 0;
    file->data[file->size] = 0;
    // Taken after Reserve, which may have moved the block. For "  42 7" the two spaces are
    // skipped, strtod takes "42", and the answer is 2 with the cursor at 4.
    const char* start = reinterpret_cast<const char*>(file->data + file->cursor);
    char* end = nullptr;
    const double d = std::strtod(start, &end);
    const int32_t used = int32_t(end - start);
    if (used <= 0) return 0;
    *value = d;
    file->cursor += used;
    return used;
}

size_t BufferFile_Read(void* dest, size_t elementSize, size_t count, CBufferFile* file) {
    if (!file || !dest) return 0;
    const uint64_t bytes = uint64_t(elementSize) * count;
    const int32_t start = file->cursor > 0 ? file->cursor : 0;
    if (bytes == 0 || start >= file->size) return 0;
    // The answer is in bytes, not elements as with fread: 10 elements of 4 bytes with 25 bytes
    // left copy 25, so the last element may be partial.
    const size_t n = bytes < uint64_t(file->size - start) ? size_t(bytes) : size_t(file->size - start);
    std::memcpy(dest, file->data + start, n);
    file->cursor = start + int32_t(n);
    return n;
}

size_t BufferFile_Write(const void* src, size_t elementSize, size_t count, CBufferFile* file) {
    if (!file) return 0;
    const uint64_t bytes = uint64_t(elementSize) * count;
    const int64_t start = file->cursor > 0 ? file->cursor : 0;
    if (bytes == 0 || !src) {
        if (file->cursor > file->usedSize) file->usedSize = file->cursor < file->size ? file->cursor : file->size;
        return 0;
    }
    const int64_t end = start + int64_t(bytes);
    // When the block cannot grow, no byte is written and the cursor stays where it was.
    if (end > 0x7ffffffe || !Reserve(file, end)) return 0;
    std::memcpy(file->data + start, src, size_t(bytes));
    if (end > file->size) file->size = int32_t(end);
    if (end > file->usedSize) file->usedSize = int32_t(end);
    file->cursor = int32_t(end);
    return size_t(bytes);
}

int32_t BufferFile_PutText(CBufferFile* file, const char* text) {
    if (!file || !text || !*text) return 0;
    const size_t n = std::strlen(text);
    size_t lone = 0;
    // Counting first gives the exact block size: "a\nb\r\nc" has 6 characters and one lone feed,
    // so 7 bytes are written. A feed that opens the text counts as lone, since only this text is
    // looked at.
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++lone;
    if (lone == 0) return int32_t(BufferFile_Write(text, 1, n, file));
    char* conv = static_cast<char*>(KN_ALLOC(n + lone));
    if (!conv) return 0;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) conv[o++] = '\r';
        conv[o++] = text[i];
    }
    const size_t written = BufferFile_Write(conv, 1, o, file);
    KN_FREE(conv);
    return int32_t(written);
}

bool LoadSave_ReadFileWithCallback(const char* name, void (*callback)(uint8_t*, int32_t, void*), void* user) {
    if (!name || !callback) return false;
    int length = 0;
    uint8_t* bytes = LoadSave_ReadBundleFile(name, &length);
    callback(bytes, bytes ? length : 0, user);
    return true;
}
