// The runner's start-up order: the once-per-process globals, the memory
// manager of each pass and module initialisation in its fixed, numbered order.
#include "game/EmbeddedImage.h"
#include "run/Runner_Init.h"

#include <cstdarg>

#include "core/Checksum.h"
#include "core/Common.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/HighScore.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "instance/Instance_Services.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "vm/VM_Error.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "game/Runner_Form.h"
#include "run/Runner_Wiring.h"
#include "run/Runner_StartupHooks.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"
#include "run/Run_Builtins.h"

void Runner_StaticInit() {
    static bool done = false;
    if (done) return;
    done = true;
    // The module hooks Runner_InitModules calls on every pass.
    Runner_InstallInitHooks();
    // 1: console objects and the random generator's seed.
    Common_Init();
    // 2: variable-name lists.            (hook: the variable-name module)
    // 3: VM support maps, collector deferral record, active-instance list head.
    // 4: shared bytecode buffer registry.
    // 5-6: math and miscellaneous builtin tables.
    // 7-9: graphics defaults, graphics support record, text drawing cache.
    // 10: object model: instance-id map, object slot table, collector generations.
    ObjectModel_Init();
    ScriptArray_Init();
    // 11: object definitions.
    // 12: particle texts.
    // 13: cameras.
    // 14-15: room list and layer list heads.
    // 16: time sources and the global frame timer.
    // 17: collision list heads.
    // 18-19: effects and sprite maps.
    // 20: time-source error record.
    // 21: sequence manager.
    // 22: global variables array.
    // 23-24: input map and recording state.
    // 25: run-loop lists and root time sources.
    // 26: high-score defaults.
    // 27: native-extension function array.
    // 28-30: runner form containers.
    // 31: graphics recorder.
    // 32-33: physics fixture and world maps.
    // 34-36: networking, online services, rollback tables.
    // 37-42: rollback session and timing.
    // 43: main console: constant-initialised (TConsole), nothing to run.
    // 44: texture-stage records of the GL back end.
    // 45: file-loading map.
    // 46-48: HTTP request containers and the audio engine.
}

namespace {
// A failed allocation before the modules are initialised, after the memory
// manager printed its figures: the message goes to the console and the
// allocation gives null, so operator new throws and a start-up pass that
// runs short ends with status 1. No script error can be raised yet; once the
// modules' error callback is installed (Runner_InitModules), it takes over
// and a failure becomes the script error "Memory allocation failed".
void Runner_MemoryFailure(const char* message, int) { g_pConsole->Output("%s", message); }
}  // namespace

void Runner_InitMemory() {
    MemoryManager::Init();
    MemoryManager::SetFailureCallback(Runner_MemoryFailure);
}

ModuleInitHooks g_ModuleInitHooks;

void Runner_ErrorCallback(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Error_RaiseV(format, ap);
    va_end(ap);
}

void Runner_InstallEmbeddedImageHooks() {
    g_EmbeddedImageHooks.createTexture = GR_Texture_CreateFromImage;
    g_EmbeddedImageHooks.setStaticImageTest = GR_Texture_SetStaticImageTest;
}

bool Runner_InitModules() {
    const ModuleInitHooks& h = g_ModuleInitHooks;
    if (h.installErrorCallback) h.installErrorCallback(Runner_ErrorCallback);
    Runner_InstallEmbeddedImageHooks();
    EmbeddedImage_Register(g_EmbeddedImageTableBytes);
    if (h.embeddedImages) h.embeddedImages();
    Timing_Init();  // the microsecond clock's origin
    CRC32_InitTable();
    try {
        Platform_InitTempDirectory();
        GR_BuildCircleTable();
        if (h.textureStagesReset) h.textureStagesReset();
        if (h.particleShapesFree) h.particleShapesFree();
        Run_InitRunState();
        Variable_BuiltIn_Init();
        if (h.instanceChangeListReset) h.instanceChangeListReset();
        HighScore_Clear();
        g_PendingActivationChanges.Clear();
        Run_ClearDeferredLists();
        // The builtin rows laid down at module start (the camera family).
        Builtins_InitModuleRows();
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
    // The game file loader's start-up hooks and chunk readers, then the
    // chunk readers of the other subsystems, the collector's part of
    // loading, the run loop with the room drawing and the finalisers of
    // shutdown.
    RunnerForm_Init();
    Runner_InstallWiring();
    return true;
}
