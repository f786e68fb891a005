// Helpers shared by the graphics tests: fixture files, scratch paths, console
// capture and tiny image writers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Console.h"

std::vector<uint8_t> ReadFile(const std::string& path);
std::vector<uint8_t> ReadFixture(const std::string& name);
std::string TempPath(const std::string& name);
// Names of the regular files in a directory, sorted.
std::vector<std::string> ListDirectory(const std::string& dir);

// A "fioq" file of the given size around an operation stream.
std::vector<uint8_t> MakeQoif(int width, int height, const std::vector<uint8_t>& stream);

struct GifColour {
    uint8_t r, g, b;
};
// A GIF89a with a global colour table and one image (indices below 4) at
// (left, top); transparent >= 0 adds a graphic control extension.
std::vector<uint8_t> MakeGif(int screenW, int screenH, const std::vector<GifColour>& table, int left, int top,
                             int w, int h, const std::vector<uint8_t>& indices, int transparent);

// Collects console output while alive and puts the previous console back.
class ScopedConsoleCapture : public tagIConsole {
public:
    ScopedConsoleCapture();
    ~ScopedConsoleCapture() override;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
    const std::string& Text() const { return m_text; }
    void ClearText() { m_text.clear(); }

private:
    tagIConsole* m_previous;
    std::string m_text;
};
