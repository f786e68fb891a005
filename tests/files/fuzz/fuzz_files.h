// The bodies of the libFuzzer targets of the file area (JSON, ini, CSV). Each
// target file defines LLVMFuzzerTestOneInput over one of them; the replay test
// (FuzzReplay_test.cpp) runs the same bodies over the kept inputs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Console.h"
#include "core/IniFile.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "data/DS_Manager.h"
#include "data/Ini_Builtins.h"
#include "data/JSON_Builtins.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"

#include <json-c/json.h>

namespace knfuzz {

inline void InitOnce() {
    static const bool done = [] {
        MemoryManager::Init();
        Variable_BuiltIn_Init();
        VM_Init();
        JS_InitStructRuntime();
        JSON_ProvideBuiltins();  // the struct walk writes members through the JSON writer
        g_pConsole = &g_DummyConsole;
        return true;
    }();
    (void)done;
}

// Parse to values and to data structures, write both back, free everything.
inline int FuzzJson(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    InitOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    RValue v;
    if (JSON_ParseToValue(&v, text.c_str())) {
        if (json_object* back = JSON_FromValue(&v)) {
            (void)json_object_to_json_string(back);
            json_object_put(back);
        }
    }
    RValue_Release(&v);
    const int32_t map = JSON_DecodeToDsMap(text.c_str(), -1);
    if (map >= 0) {
        if (char* t = JSON_EncodeDsMap(map)) KN_FREE(t);
        DS_DestroyMapAt(map);
    }
    DS_FreeAll();
    return 0;
}

// Parse as an ini text, look up, write, and build the text back.
inline int FuzzIni(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    InitOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    IniFile* ini = IniFile::OpenFromString(text.c_str());
    if (!ini) return 0;
    (void)ini->FindKey("a", "b");
    ini->WriteString("fuzz", "key", "value");
    ini->DeleteSection("a");
    if (char* t = ini->GetText()) KN_FREE(t);
    delete ini;
    return 0;
}

// Split into a grid and free it.
inline int FuzzCsv(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    InitOnce();
    CSV_TextToGrid(reinterpret_cast<const char*>(data), size);
    DS_FreeAll();
    return 0;
}

}  // namespace knfuzz
