// Shared set-up of the game-file tests: games are written with the game-file
// writer from a manifest and sources, then loaded through both passes.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "../common/CaptureConsole.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/GameFileMap.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "game/TagManager.h"
#include "game/TimeLine_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"
#include "room/Room_Main.h"

using RunCapture = kntest::CaptureConsole;

inline std::vector<std::string>& RunFatals() {
    static std::vector<std::string> v;
    return v;
}
inline void RunRecordFatal(const char* m) { RunFatals().push_back(m); }

inline void RunTestInitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    g_VMErrorHost.headless = true;
}

// A scratch folder of its own, removed when the test program ends.
inline std::string RunScratchDir() {
    const char* d = kntest::NewScratchDir("run");
    return d ? d : "/tmp";
}

class GameFileTest : public ::testing::Test {
protected:
    RunCapture out;
    tagIConsole* savedMain = nullptr;
    tagIConsole* savedStartup = nullptr;
    std::vector<uint8_t> image;
    // Load through a file mapped as the runner maps the game (set before Load).
    bool mappedLoad = false;
    GameFileImage mapped;

    void SetUp() override {
        RunTestInitOnce();
        savedMain = g_pConsole;
        savedStartup = g_pStartupConsole;
        g_pConsole = &out;
        g_pStartupConsole = &out;
        g_pfnFormFatal = RunRecordFatal;
        RunFatals().clear();
    }
    // The loaded game's tables. The runner frees rooms at the end of a pass;
    // here a later test's game, which may have no rooms of its own, must not
    // find the last one's, whose records lay in a freed image.
    static void FreeLoaded() {
        Form_Free();
        Room_FreeAll();
    }
    void TearDown() override {
        FreeLoaded();
        GameFile_Close(&mapped);
        g_pConsole = savedMain;
        g_pStartupConsole = savedStartup;
    }

    // Writes a game from manifest text; sources: file name -> text.
    std::vector<uint8_t> Write(const std::string& manifest, const std::map<std::string, std::string>& sources = {}) {
        kngw::Project p;
        std::string err;
        std::string dir;
        if (!sources.empty()) {
            dir = RunScratchDir();
            for (const auto& kv : sources) {
                FILE* f = std::fopen((dir + "/" + kv.first).c_str(), "wb");
                if (!f) {
                    ADD_FAILURE() << "cannot write " << kv.first;
                    continue;
                }
                std::fwrite(kv.second.data(), 1, kv.second.size(), f);
                std::fclose(f);
            }
        }
        EXPECT_TRUE(kngw::ParseManifest(manifest, dir, &p, &err)) << err;
        std::vector<uint8_t> img;
        EXPECT_TRUE(kngw::WriteGame(p, &img, &err)) << err;
        return img;
    }

    // The bytes the loader gets: the vector's own, or (mappedLoad) a
    // mapping of a file holding them (the file goes at once: the mapping
    // keeps its pages).
    uint8_t* Place(std::vector<uint8_t>& bytes) {
        if (!mappedLoad) return bytes.data();
        const std::string dir = RunScratchDir(), path = dir + "/game.unx";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
        GameFile_Close(&mapped);
        const bool was = GameFile_MappingEnabled();
        GameFile_SetMapping(true);
        const bool opened = GameFile_Open(path.c_str(), &mapped);
        GameFile_SetMapping(was);
        std::remove(path.c_str());
        std::remove(dir.c_str());
        EXPECT_TRUE(opened && (bytes.empty() || mapped.mapBytes != 0)) << "the game file was not mapped";
        return mapped.data;
    }

    // Both passes over the image (kept by the fixture).
    bool Load(std::vector<uint8_t> img) {
        image = std::move(img);
        uint8_t* data = Place(image);
        if (!Chunk_ReadHeader(data, (uint32_t)image.size())) return false;
        return Chunk_ProcessAll(data, (uint32_t)image.size());
    }
};
