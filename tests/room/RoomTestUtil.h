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

#include "core/Console.h"
#include "core/GC.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "run/Runner_Form.h"

namespace roomtest {

struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);  // offset 0 stays "none"
    uint32_t Size() const { return uint32_t(bytes.size()); }
    void Align() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    uint32_t U32(uint32_t v) {
        Align();
        const uint32_t at = Size();
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return at;
    }
    uint32_t I32(int32_t v) { return U32(uint32_t(v)); }
    uint32_t F32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return U32(u);
    }
    uint32_t Words(const std::vector<uint32_t>& w) {
        Align();
        const uint32_t at = Size();
        for (uint32_t v : w) U32(v);
        return at;
    }
    void Put32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    }
    uint32_t Get32(uint32_t at) const {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    uint32_t Str(const std::string& s) {
        Align();
        const uint32_t at = Size();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return at;
    }
    // A list: count then offsets.
    uint32_t List(const std::vector<uint32_t>& offs) {
        const uint32_t at = I32(int32_t(offs.size()));
        for (uint32_t o : offs) U32(o);
        return at;
    }
};

inline uint32_t FBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class ConsoleCapture : public tagIConsole {
public:
    ConsoleCapture() : m_previous(g_pConsole) { g_pConsole = this; }
    ~ConsoleCapture() override { g_pConsole = m_previous; }
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
    std::string text;

private:
    tagIConsole* m_previous;
};

class RoomTest : public ::testing::Test {
protected:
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
        GC_SetEnabled(true);
    }
};

}  // namespace roomtest
