// Writes and reads the virtual-key table in a saved game, refusing a table
// that is damaged or larger than the game's.
#include "input/IO_VirtualKeySave.h"

#include <vector>

#include "core/ValueText.h"
#include "core/IBuffer.h"
#include "input/IO_Main.h"

namespace {
constexpr int32_t kTag = 852;
// 44 bytes per key, counted from the individual writes in IO_SaveVirtualKeys rather than from
// sizeof, so struct padding plays no part. Change it together with the fields written there.
constexpr int32_t kRecordBytes = 2 + 2 + 10 * 4;

void Put(IBuffer* b, int32_t type, double v) {
    RValue r;
    RValue_InitReal(&r, v);
    b->Write(type, &r);
}

bool Get(IBuffer* b, int32_t type, int32_t* out) {
    RValue r;
    RValue_InitUndefined(&r);
    // Read returns 0 on success; on failure out keeps its old value.
    if (b->Read(type, &r) != 0) return false;
    *out = int32_t(RValue_ToReal(&r));  // integer elements come back as int32 values
    return true;
}
}  // namespace

void IO_SaveVirtualKeys(IBuffer* buffer) {
    if (!buffer) return;
    int count = 0;
    while (VirtualKey_Get(count)) ++count;
    Put(buffer, BUFFER_S32, kTag);
    Put(buffer, BUFFER_S32, count);
    for (int i = 0; i < count; ++i) {
        const VirtualKey* k = VirtualKey_Get(i);
        // The cast keeps the bit pattern in a signed element: slot 40000 is written as -25536, and
        // the uint16_t cast on loading turns it back into 40000.
        Put(buffer, BUFFER_S16, int16_t(k->flags));
        Put(buffer, BUFFER_S16, int16_t(k->slot));
        // This order is the saved layout; IO_LoadVirtualKeys picks the values out by the same
        // positions, f[0] to f[9].
        const int32_t fields[10] = {k->left,        k->top,         k->right, k->bottom, k->width,
                                    k->height,      k->reserved[0], k->reserved[1], k->key, k->button};
        for (int32_t f : fields) Put(buffer, BUFFER_S32, f);
    }
}

bool IO_LoadVirtualKeys(IBuffer* buffer) {
    if (!buffer) return false;
    int32_t tag = 0, count = 0;
    if (!Get(buffer, BUFFER_S32, &tag) || tag != kTag) return false;
    if (!Get(buffer, BUFFER_S32, &count)) return false;
    // The count is bounded before it is multiplied, so the product is at most 128 * 44 = 5632 and
    // cannot overflow.
    if (count < 0 || count > IO_VIRTUAL_KEY_COUNT || buffer->Remaining() < count * kRecordBytes) return false;
    // Keys are read into a temporary list first, so a read that fails halfway leaves the live
    // table unchanged.
    std::vector<VirtualKey> keys(static_cast<size_t>(count));
    for (VirtualKey& k : keys) {
        int32_t flags = 0, slot = 0, f[10];
        if (!Get(buffer, BUFFER_S16, &flags) || !Get(buffer, BUFFER_S16, &slot)) return false;
        for (int32_t& v : f)
            if (!Get(buffer, BUFFER_S32, &v)) return false;
        k.flags = uint16_t(flags);
        k.slot = uint16_t(slot);
        k.left = f[0];
        k.top = f[1];
        k.right = f[2];
        k.bottom = f[3];
        k.width = f[4];
        k.height = f[5];
        k.reserved[0] = f[6];
        k.reserved[1] = f[7];
        k.key = f[8];
        k.button = f[9];
    }
    // With 3 saved keys, slots 0 to 2 are overwritten and the later ones only lose their flags,
    // which marks them as not in use.
    for (int i = 0; i < IO_VIRTUAL_KEY_COUNT; ++i) {
        VirtualKey* dst = VirtualKey_Get(i);
        if (!dst) break;
        if (i < count) *dst = keys[size_t(i)];
        else dst->flags = 0;  // beyond the saved count: no key
    }
    return true;
}
