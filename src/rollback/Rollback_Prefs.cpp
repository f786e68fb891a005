// Preference blocks through the state writer and reader: references are kept
// as they are (no instance list), nested arrays and structs in full.
#include "rollback/Rollback_Prefs.h"

#include <cstring>

#include "core/RValue.h"
#include "rollback/Rollback_State.h"

bool PlayerPrefs_Encode(PlayerPrefsRecord* out, const RValue* value) {
    RollbackSerializer s({});
    RollbackWriter w;
    if (!s.WriteValue(w, nullptr, value) || w.Size() > kPlayerPrefsMax) return false;
    std::memset(out, 0, sizeof *out);
    out->valid = 1;
    out->length = (uint32_t)w.Size();
    std::memcpy(out->data, w.Data(), w.Size());
    return true;
}

void PlayerPrefs_Decode(const PlayerPrefsRecord* rec, RValue* out) {
    RValue_Free(out);
    const uint32_t len = rec->length <= kPlayerPrefsMax ? rec->length : 0;
    RollbackReader r(rec->data, len);
    RollbackDeserializer d({});
    RValue v;
    RValue_InitUndefined(&v);
    if (d.ReadValue(r, nullptr, nullptr, &v) && r.ok) {
        *out = v;
        return;
    }
    RValue_Release(&v);
}
