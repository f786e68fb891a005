// The registry of builtin fast forms (see Builtin_Fast.h): a small fixed
// table, looked up by handler when code is decoded.
#include "core/Builtin_Fast.h"

BuiltinFastPair g_BuiltinFastForms[kBuiltinFastForms];
uint32_t g_BuiltinGeneration = 1;

namespace {
int32_t s_fastCount = 0;
}

void Builtin_ProvideFast(BuiltinHandler handler, BuiltinFastForm fast, bool allocates) {
    if (!handler || !fast) return;
    Builtin_NoteChanged();
    for (int32_t i = 0; i < s_fastCount; ++i)
        if (g_BuiltinFastForms[i].handler == handler) {
            g_BuiltinFastForms[i].fast = fast;
            g_BuiltinFastForms[i].allocates = allocates;
            return;
        }
    if (s_fastCount < kBuiltinFastForms) g_BuiltinFastForms[s_fastCount++] = BuiltinFastPair{handler, fast, allocates};
}

int32_t Builtin_FastFormNumber(BuiltinHandler handler) {
    for (int32_t i = 0; i < s_fastCount; ++i)
        if (g_BuiltinFastForms[i].handler == handler) return i + 1;
    return 0;
}
