// Small game-data images with room records, a console capture and a fixture
// that gives each test a clean room list, layer counters and instance map.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/TestImage.h"
#include "core/Console.h"
#include "core/GC.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Runner_Form.h"

namespace roomtest {

using Image = kntest::ImageBuilder;

// Copies the bytes instead of casting the pointer, which would break strict aliasing; 1.0f gives
// 0x3F800000.
inline uint32_t FBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Puts itself in g_pConsole for its lifetime and gathers the output in text. Nested captures must
// end in reverse order, since each one restores the console it found.
class ConsoleCapture : public tagIConsole {
public:
    ConsoleCapture() : m_previous(g_pConsole) { g_pConsole = this; }
    ~ConsoleCapture() override { g_pConsole = m_previous; }
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        // One call adds at most 1023 characters; vsnprintf cuts the rest.
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
    std::string text;

private:
    // Not owned, so it must outlive this capture.
    tagIConsole* m_previous;
};

class RoomTest : public ::testing::Test {
protected:
    // A derived fixture that overrides this must call it first, or its test starts with the rooms,
    // instances and counters left by an earlier one.
    void SetUp() override {
        GC_SetEnabled(false);
        Room_FreeAll();
        InstanceMap_Clear();
        CLayerManager::ResetCounters();
        g_RoomLayersInUse = true;
        g_GameForm.version2 = true;
        g_GameForm.header.bytecodeVersion = 17;
        g_LastInstanceId = 100000;
        g_RoomServices = RoomServices();
    }
    void TearDown() override {
        Room_FreeAll();
        InstanceMap_Clear();
        g_RoomServices = RoomServices();
        // Turned back on last, once the rooms and the instance map have been emptied.
        GC_SetEnabled(true);
    }
};

}  // namespace roomtest
