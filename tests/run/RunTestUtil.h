// Shared set-up of the game-file tests: games are written with the game-file
// writer from a manifest and sources, then loaded through both passes.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "../common/CaptureConsole.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "run/Object_Class.h"
#include "run/Runner_Form.h"
#include "run/TagManager.h"
#include "run/TimeLine_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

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

inline std::string RunScratchDir() {
    const char* base = std::getenv("KN_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::string cmd = "mkdir -p '" + root + "'";
    if (std::system(cmd.c_str()) != 0) return "/tmp";
    std::string tmpl = root + "/runXXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    const char* d = mkdtemp(b.data());
    return d ? d : "/tmp";
}

class GameFileTest : public ::testing::Test {
protected:
    RunCapture out;
    tagIConsole* savedMain = nullptr;
    tagIConsole* savedStartup = nullptr;
    std::vector<uint8_t> image;

    void SetUp() override {
        RunTestInitOnce();
        savedMain = g_pConsole;
        savedStartup = g_pStartupConsole;
        g_pConsole = &out;
        g_pStartupConsole = &out;
        g_pfnFormFatal = RunRecordFatal;
        RunFatals().clear();
    }
    void TearDown() override {
        Form_Free();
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

    // Both passes over the image (kept by the fixture).
    bool Load(std::vector<uint8_t> img) {
        image = std::move(img);
        if (!Chunk_ReadHeader(image.data(), (uint32_t)image.size())) return false;
        return Chunk_ProcessAll(image.data(), (uint32_t)image.size());
    }
};
