// Defining builtin handlers that read a fixed number of arguments. Calls do
// not check the registered count, so a handler reading argument i past the
// count would read beyond the caller's values: KN_BUILTIN(F_Name, n) gives
// the body an argument list of at least n values, the missing ones undefined
// (which the typed accessors refuse with their usual message).
#pragma once
#include <cstring>

#include "core/RValue.h"

class CInstance;

inline void Builtin_PadArgs(RValue* out, int32_t wanted, int32_t argc, const RValue* args) {
    if (argc > 0) std::memcpy(static_cast<void*>(out), args, sizeof(RValue) * size_t(argc));
    for (int32_t i = argc < 0 ? 0 : argc; i < wanted; i++) RValue_InitUndefined(&out[i]);
}

#define KN_BUILTIN(name, wanted)                                                                                 \
    static void name##_Body(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);     \
    void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {                  \
        if (argc >= (wanted)) return name##_Body(result, self, other, argc, args);                              \
        RValue padded[(wanted) > 0 ? (wanted) : 1];                                                             \
        Builtin_PadArgs(padded, (wanted), argc, args);                                                          \
        name##_Body(result, self, other, (wanted), padded);                                                     \
    }                                                                                                            \
    static void name##_Body([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self,                  \
                            [[maybe_unused]] CInstance* other, [[maybe_unused]] int32_t argc,                   \
                            [[maybe_unused]] RValue* args)
