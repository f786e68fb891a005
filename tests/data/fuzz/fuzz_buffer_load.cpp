// libFuzzer target of the buffers: an arbitrary file loaded into a buffer of
// a chosen kind and alignment, then typed reads, peeks, seeks, fills and the
// range operations (digests, base64, inflate) driven by the same bytes.
#include <cstdint>
#include <cstring>

#include "core/Checksum.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/IBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        MemoryManager::Init();
        CRC32_InitTable();
        g_pConsole = &g_DummyConsole;
        return true;
    }();
    (void)init;
    if (size < 2) return 0;
    const int32_t kind = data[0] % 5;
    const int32_t alignment = 1 << (data[1] % 10);
    const int32_t start = data[0] >> 3;
    IBuffer* b = kind == BUFFER_FAST ? static_cast<IBuffer*>(new Buffer_Fast(start, kind, alignment))
                                     : static_cast<IBuffer*>(new Buffer_Standard(start, kind, alignment));
    // The same copy-in as a file load.
    Buffer_CopyFromMemory(b, data + 2, int32_t(size - 2), 0, -1, 0, kind == BUFFER_GROW || b->m_size == 0,
                          kind == BUFFER_WRAP, false);
    RValue v;
    RValue_InitUndefined(&v);
    for (size_t i = 2; i + 2 < size && i < 512; i += 3) {
        // A grow buffer doubles at each typed write past its end, and a seek
        // to the end puts the cursor there: a few hundred ops could ask for
        // gigabytes, which the buffer grants as a game would get them. Past
        // a size no reader path changes with, stop.
        if (b->m_size > (16 << 20)) break;
        const int32_t type = data[i] % 15;
        const int32_t arg = int8_t(data[i + 1]) * (data[i + 2] & 0x3F);
        switch (data[i + 2] >> 6) {
        case 0: b->Read(type, &v); break;
        case 1: b->Peek(arg, type, &v); break;
        case 2: b->Seek(data[i] % 4, arg); break;
        default: {
            RValue n;
            RValue_InitReal(&n, arg);
            b->Write(type == 11 || type == 13 ? 1 : type, &n);
            b->Fill(arg, data[i + 1], type == 11 || type == 13 ? 1 : type, &n, int8_t(data[i]) % 9, true);
            break;
        }
        }
        RValue_Free(&v);
        RValue_InitUndefined(&v);
    }
    const int32_t offset = size > 3 ? int8_t(data[2]) : 0, count = size > 4 ? int8_t(data[3]) * 7 : -1;
    b->MD5(&v, offset, count);
    b->SHA1(&v, offset, count);
    b->CRC32(&v, offset, count);
    b->Base64Encode(&v, offset, count);
    RValue_Free(&v);
    int32_t length = 0;
    KN_FREE(b->Decompress(&length));
    KN_FREE(b->Compress(offset, count, &length));
    delete b;
    return 0;
}
