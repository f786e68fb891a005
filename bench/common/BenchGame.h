// A written game loaded and started in process for the run-loop benchmarks:
// the manifest (its rooms included) and one assembler source ("source" in
// the manifest names it) become a game image that is loaded and prepared,
// and its first room starts. The image stays in the given vector.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchVm.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "core/Console.h"
#include "core/GCObjects.h"
#include "input/IO_Main.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "run/Run_Main.h"
#include "run/Runner_Form.h"
#include "run/TimeSource.h"

// The VM and the run loop brought up once, console output dropped; true on
// the first call only, so a benchmark can add its own set-up once.
inline bool BenchGame_InitOnce() {
    if (!BenchVm_InitOnce()) return false;
    struct Quiet final : tagIConsole {
        bool IsReady() override { return true; }
        void Output(const char*, ...) override {}
    };
    static Quiet quiet;
    g_pConsole = &quiet;
    g_pStartupConsole = &quiet;
    GC_CreateRootContainer();
    Room_InstallServices();
    Run_InstallServices();
    return true;
}

inline bool BenchGame_Start(const std::string& manifest, const std::string& source, std::vector<uint8_t>* image) {
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    char dir[] = "/tmp/knbenchXXXXXX";
    if (!mkdtemp(dir)) return false;
    FILE* f = std::fopen((std::string(dir) + "/game.asm").c_str(), "wb");
    if (!f) return false;
    std::fwrite(source.data(), 1, source.size(), f);
    std::fclose(f);
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err)) return false;
    kngw::Project p;
    if (!kngw::ParseManifest(rest, dir, &p, &err)) return false;
    image->clear();
    if (!kngw::WriteGame(p, image, &err) || !kngw::AppendRoomChunk(rooms, p, image, &err)) return false;
    if (!Chunk_ReadHeader(image->data(), (uint32_t)image->size())) return false;
    if (!Chunk_ProcessAll(image->data(), (uint32_t)image->size())) return false;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    return g_CurrentRoom != nullptr;
}
