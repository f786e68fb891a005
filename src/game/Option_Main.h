// Game options ("OPTN") and languages ("LANG").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct GameOptions {
    bool fullScreen = false, showCursor = true, errorsFatal = false, sandboxOff = false, pixelSnapping = false;
    bool arrayCopyOnWrite = true;  // static: kept across Option_Init
    uint32_t windowColour = 0xFFFFFF;
    int32_t sleepMargin = 10;           // static
    uint32_t drawColour = 0xFFFFFFFF;   // static
    int32_t versionMajor = 0, versionMinor = 0, versionBuild = 0, versionRevision = 0;
    // Kept values with no effect here.
    bool F[13] = {};
    bool K[9] = {};
    int32_t intA = 100, intB2 = 0, intC = 0;
    uint8_t byteB = 255;
    const char* textS = nullptr;
    // Game constants: names and values; entries past those filled stay empty.
    std::vector<std::string> constantNames, constantValues;
    int32_t constantCount = 0;
};
extern GameOptions g_GameOptions;

void Option_Init();
void Option_ClearConstants();
bool Option_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
// Called when the window colour is read; null: nothing.
extern void (*g_pfnOptionWindowColour)(uint32_t colour);
// What the options change in the floors above (the loader installs them
// before it reads a game file; null: nothing): the drawing colour of the
// "@@DrawColour" constant, and whether every runtime error is fatal.
struct OptionHooks {
    void (*drawColour)(uint32_t rgb) = nullptr;
    void (*errorsFatal)(bool allFatal) = nullptr;
};
extern OptionHooks g_OptionHooks;

struct Language {
    const char* name;
    const char* region;
    std::vector<const char*> texts;
};
struct LanguageTable {
    std::vector<Language> languages;
    std::vector<const char*> ids;
    int32_t current = -1;
};
extern LanguageTable Language_Table;
bool Language_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
void Language_Select(const char* name, const char* region);
int32_t Language_Current();
