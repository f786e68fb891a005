// What the run-loop and collision benchmarks share: writing a game with rooms
// from a manifest (whose "source" line names no file) and assembler text, and
// loading it through both passes of the loader.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchVm.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "core/Console.h"
#include "core/GCObjects.h"
#include "room/Room_Main.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"

// Once per process: the VM, a console that keeps quiet, the root container
// and the room and run-loop services.
inline void Bench_InitRunLoopOnce() {
    struct Quiet final : tagIConsole {
        bool IsReady() override { return true; }
        void Output(const char*, ...) override {}
    };
    // The VM may already run for an earlier benchmark of the same binary;
    // the run loop's own start-up still has to happen once.
    BenchVm_InitOnce();
    static bool done = false;
    if (done) return;
    done = true;
    static Quiet quiet;
    g_pConsole = &quiet;
    g_pStartupConsole = &quiet;
    GC_CreateRootContainer();
    Room_InstallServices();
    Run_InstallServices();
}

// The image must outlive the loaded game: the caller keeps it.
inline bool Bench_WriteAndLoadGame(const std::string& manifest, const std::string& source,
                                   std::vector<uint8_t>* image) {
    char dir[] = "/tmp/knbenchXXXXXX";
    if (!mkdtemp(dir)) return false;
    // The folder only holds the source while the game is written.
    struct Remove {
        const char* dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove{dir};
    FILE* f = std::fopen((std::string(dir) + "/game.asm").c_str(), "wb");
    if (!f) return false;
    std::fwrite(source.data(), 1, source.size(), f);
    std::fclose(f);
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err)) return false;
    const size_t at = rest.find("source\n");
    if (at == std::string::npos) return false;
    rest.replace(at, 7, "source game.asm\n");
    kngw::Project p;
    if (!kngw::ParseManifest(rest, dir, &p, &err)) return false;
    image->clear();
    if (!kngw::WriteGame(p, image, &err) || !kngw::AppendRoomChunk(rooms, p, image, &err)) return false;
    if (!Chunk_ReadHeader(image->data(), (uint32_t)image->size())) return false;
    return Chunk_ProcessAll(image->data(), (uint32_t)image->size());
}
