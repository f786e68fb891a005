// One input of the data-structure text readers: the first byte picks the
// kind (low 3 bits: map, list, stack, queue, grid, priority queue, secure
// text) and the legacy layout (0x10); the rest is the text. A text a reader
// accepts must write back as a text that reads again to the same text (after
// one round when the first read held values the writer gives no payload).
// Shared by the libFuzzer target and the replay test.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/DS_Grid.h"
#include "data/DS_List.h"
#include "data/DS_Map.h"
#include "data/DS_Priority.h"
#include "data/DS_Secure.h"
#include "data/DS_Stack.h"
#include "vm/VM_Error.h"

namespace kntest {

// The keys the secure texts of the corpus were sealed with.
inline const SecureKeys& FuzzSecureKeys() {
    static SecureKeys keys = [] {
        SecureKeys k{};
        const uint8_t secret[4] = {'f', 'u', 'z', 'z'};
        DS_SecureDeriveKeys("fuzz-device", secret, sizeof secret, &k);
        return k;
    }();
    return keys;
}

// Keys of the kinds the writer gives no payload (vectors, structs and
// methods, accessors, iterators, null and unknown kind words) read back as
// undefined: two of them, distinct keys as first read, become one.
inline bool HoldsKeyWrittenAsUndefined(const CDS_Map& m) {
    for (const CDS_Map::Node* n = m.First(); n; n = m.Next(n)) {
        switch (n->key.Kind()) {
        case VALUE_REAL:
        case VALUE_STRING:
        case VALUE_ARRAY:
        case VALUE_PTR:
        case VALUE_UNDEFINED:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF: break;
        default: return true;
        }
    }
    return false;
}

// Notes whether the writer met a value it gives no payload (it says so on
// the console): such a value reads back as undefined, so its text too
// settles after one round.
struct UnwritableValueWatch final : tagIConsole {
    tagIConsole* previous = g_pConsole;
    bool seen = false;
    UnwritableValueWatch() { g_pConsole = this; }
    ~UnwritableValueWatch() override { g_pConsole = previous; }
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        if (std::strncmp(fmt, "Attempting to WriteValue for unsupported type", 45) == 0) seen = true;
    }
};

template <typename T, typename Read>
void ReadWriteRead(Read read, bool settles = false) {
    T a, b;
    if (!read(a)) return;
    if constexpr (std::is_same_v<T, CDS_Map>) settles = settles || HoldsKeyWrittenAsUndefined(a);
    char* first = nullptr;
    {
        UnwritableValueWatch watch;
        first = a.WriteToString();
        settles = settles || watch.seen;
    }
    if (!first) return;
    auto readBack = [](T& into, const char* text) {
        if constexpr (requires(T& t) { t.ReadFromString("", false); }) return into.ReadFromString(text, false);
        else return into.ReadFromString(text);
    };
    // A map's colon form keeps every entry, repeated keys too, while the
    // written form adds them one by one and drops the repeats; keys written
    // without payload become repeats of undefined. Such a text settles after
    // one round, so the check starts from that round.
    if (settles) {
        T settled;
        const bool ok = readBack(settled, first);
        KN_FREE(first);
        first = ok ? settled.WriteToString() : nullptr;
        if (!first) return;
    }
    bool again = readBack(b, first);
    char* second = again ? b.WriteToString() : nullptr;
    // Map entries follow their keys' buckets, and an array or struct key
    // hashes by identity, so a map's entries may come back in another order.
    constexpr bool ordered = !std::is_same_v<T, CDS_Map>;
    const bool same = second && (ordered ? std::strcmp(first, second) == 0 : std::strlen(first) == std::strlen(second));
    if (!again || !same) {  // written text must read back the same
        std::fprintf(stderr, "written text does not read back the same:\n%s\n%s\n", first, second ? second : "(refused)");
        std::abort();
    }
    KN_FREE(first);
    KN_FREE(second);
}

inline void FuzzDsReadKind(int kind, bool legacy, const std::string& text, const char* t);

inline void FuzzDsRead(const uint8_t* data, size_t size) {
    if (size < 1) return;
    if (std::getenv("KN_FUZZ_ECHO")) std::fprintf(stderr, "input kind %d: %.*s\n", data[0], (int)size - 1, (const char*)data + 1);
    const int kind = data[0] & 7;
    const bool legacy = (data[0] & 0x10) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();  // a NUL inside ends the text, as for a script's string
    // A value a text holds may raise a script error (a key that cannot be
    // hashed, say): in a game that is the read's clear error, here a refusal.
    try {
        FuzzDsReadKind(kind, legacy, text, t);
    } catch (const ZQKNLException&) {
    }
}

inline void FuzzDsReadKind(int kind, bool legacy, const std::string& text, const char* t) {
    switch (kind) {
    case 0:
        ReadWriteRead<CDS_Map>([&](CDS_Map& m) { return m.ReadFromString(t); }, text.size() > 1 && text[1] == ':');
        break;
    case 1: ReadWriteRead<CDS_List>([&](CDS_List& l) { return l.ReadFromString(t, legacy); }); break;
    case 2: ReadWriteRead<CDS_Stack>([&](CDS_Stack& s) { return s.ReadFromString(t, legacy); }); break;
    case 3: ReadWriteRead<CDS_Queue>([&](CDS_Queue& q) { return q.ReadFromString(t, legacy); }); break;
    case 4: ReadWriteRead<CDS_Grid>([&](CDS_Grid& g) { return g.ReadFromString(t, legacy); }); break;
    case 5: ReadWriteRead<CDS_Priority>([&](CDS_Priority& p) { return p.ReadFromString(t, legacy); }); break;
    default: {
        std::string json;
        DS_SecureOpen(text.data(), text.size(), FuzzSecureKeys(), &json);
        break;
    }
    }
}

}  // namespace kntest
