// libFuzzer target of the game-file loader: both passes over an arbitrary
// image with every chunk reader the runner registers (rooms, sprites,
// backgrounds, fonts, texture pages, extensions, paths, shaders and effect
// types included), the
// event lists,
// then everything released. Fatal load errors are recorded instead of
// ending the process.
#include <cstdint>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "room/Effects.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Shader.h"
#include "instance/Path.h"
#include "linux/NativeLib.h"
#include "room/Room_Main.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "sprite/Background_Main.h"
#include "sprite/Font_Main.h"
#include "sprite/Sprite_Main.h"
#include "data/Extension_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        MemoryManager::Init();
        VM_Init();
        VM_RegisterHookBuiltins();
        g_pConsole = &g_DummyConsole;
        g_pStartupConsole = &g_DummyConsole;
        // The readers of the second pass, as the runner's start-up installs
        // them: texture pages and pages, extensions, sprites, backgrounds,
        // rooms.
        // The texture layer's hooks (as the device start-up installs them):
        // page data inside the game image is never freed as the layer's own.
        GR_InstallDeviceHooks();
        RunnerForm_Init();
        Extension_Init();
        Sprite_Init();
        Sprite_InstallServices();
        Background_InstallServices();
        Font_InstallServices();
        Room_InstallServices();
        Shader_InstallServices();
        Effects_InstallServices();
        Path_InstallServices();
        g_pfnFormFatal = [](const char*) {};
        return true;
    }();
    (void)init;
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> image(data, data + size);
    if (Chunk_ReadHeader(image.data(), (uint32_t)image.size()) && Chunk_ProcessAll(image.data(), (uint32_t)image.size()))
        Object_BuildEventLists();
    Room_FreeAll();
    Path_FreeAll();
    Sprite_FreeAll();
    Background_FreeAll();
    Font_Shutdown();
    Shader_FreeAll();
    g_EffectsManager.ClearInfos();
    Extension_Free();
    Extension_FreeBindings();
    GR_Texture_FreeAll();
    TexturePages_Clear();
    Form_Free();
    return 0;
}
