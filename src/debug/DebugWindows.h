// The overlay's four built-in windows (frame times, console log, audio,
// script-built views), chained in that order and driven by the overlay's
// frame end, and the console's command language, history and completion.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class KNDebugWindowBase {
public:
    KNDebugWindowBase* next = nullptr;
    char* name = nullptr;  // owned
    bool open = false;
    uint32_t bit = 0;      // its bit in the overlay's flag and collapsed words

    KNDebugWindowBase(const char* windowName, uint32_t windowBit);
    virtual ~KNDebugWindowBase();
    virtual void UpdateOpen();
    virtual void PrepareWindow();
    virtual void Draw() = 0;
    virtual void AfterDraw() {}
    virtual void StoreCollapsed();
    virtual void StoreOpen();
};

void DebugWindows_Create();
KNDebugWindowBase* DebugWindows_First();
void DebugWindows_SetFpsBarSpan(float micros);
// The id counter shared by views, sections, controls and history entries.
int32_t DebugWindows_NextId();

// The console, as the Log window runs it (also reached directly by tests).
// Splits a line into arguments: whitespace separates, double quotes group
// and are dropped from an argument that starts and ends with one.
std::vector<std::string> DebugConsole_SplitArguments(const std::string& line);
// Runs a typed line as the Enter key does: history, ">line", the command.
void DebugConsole_Submit(const char* line);
// The candidates the completion list shows for a word, in their order.
std::vector<std::string> DebugConsole_Candidates(const std::string& word);
// History navigation on an input line as Up (up = true) and Down do it;
// false when the history is empty.
bool DebugConsole_History(bool up, std::string* input);
void DebugConsole_ResetHistoryCursor();

// The Audio window's sample reader: sample `index` of `channel` in an
// interleaved block (4 bytes a float, 2 bytes a signed 16-bit integer over
// 32768; anything else or outside the block 0). Widens the seen range the
// plots use.
float DebugAudio_Sample(const uint8_t* data, size_t size, int32_t channels, int32_t bytes, int32_t index,
                        int32_t channel);
void DebugAudio_SeenRange(float* low, float* high);
