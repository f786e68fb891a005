// libFuzzer target of the effect-description reader: any text, parsed as a
// layer effect's JSON description and freed again.
#include <cstdint>
#include <string>

#include "core/Console.h"
#include "room/Effects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_pConsole = &g_DummyConsole;
    const std::string text(reinterpret_cast<const char*>(data), size);
    EffectInfo info;
    if (EffectInfo::TryParse(&info, text.c_str())) {
        for (int32_t i = 0; i < info.paramCount; ++i) (void)info.params[i].ValueCount();
    }
    info.Free();
    return 0;
}
