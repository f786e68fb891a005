#include "run/Runner_Init.h"

#include "core/Common.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/MemoryManager.h"
#include "linux/Timing.h"
#include "run/Run_Functions.h"
#include "run/Runner_Form.h"
#include "run/Runner_Wiring.h"

void Runner_StaticInit() {
    static bool done = false;
    if (done) return;
    done = true;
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

void Runner_InitMemory() { MemoryManager::Init(); }

bool Runner_InitModules() {
    // 1: the platform's error callback (with the run loop).
    // 2: embedded raw-image table.
    // 3: the microsecond clock's origin.
    Timing_Init();
    // 4: CRC-32 table.
    // 5: temporary directory, circle table, texture stages, particle shapes,
    //    run state, builtin-variable table, instance-change list, high-score
    //    table, deferred lists, camera builtins.
    Builtins_InitModuleRows();
    // 6: the game file loader's start-up hooks and chunk readers.
    RunnerForm_Init();
    // 7: builtin variables, the chunk readers of the other subsystems, the
    //    collector's part of loading, the run loop with the room drawing and
    //    the finalisers of shutdown.
    Runner_InstallWiring();
    return true;
}
