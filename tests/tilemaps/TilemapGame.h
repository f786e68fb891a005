// Games with tile sets for the tilemap tests: the pictures are written as PNG
// files, the game (rooms, sprites, tile sets, code) by the game-file writer,
// and the runner plays it as a child with a timeout.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"
#include "../common/ShellUtil.h"

namespace tmtest {

// Pixels are 0xAABBGGRR words (RGBA bytes in memory).
constexpr uint32_t kClear = 0, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF,
                   kYellow = 0xFF00FFFF, kMagenta = 0xFFFF00FF;
// The same colours as draw_getpixel and surface_getpixel give them (0xBBGGRR).
constexpr double kRedN = 255, kGreenN = 65280, kBlueN = 16711680, kWhiteN = 16777215, kYellowN = 65535,
                 kMagentaN = 16711935;

// Tile words' transform bits.
constexpr uint32_t kMirror = 0x10000000, kFlip = 0x20000000, kRotate = 0x40000000;

struct Picture {
    std::string file;
    int w, h;
    std::vector<uint32_t> px;
};

// Four 8 x 8 tiles in a row: 0 empty, 1 quadrants red | green over blue |
// white, 2 yellow, 3 magenta on its left half only.
inline Picture TileSetPicture(const std::string& file) {
    Picture p{file, 32, 8, std::vector<uint32_t>(32 * 8, kClear)};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            p.px[y * 32 + 8 + x] = y < 4 ? (x < 4 ? kRed : kGreen) : (x < 4 ? kBlue : kWhite);
            p.px[y * 32 + 16 + x] = kYellow;
            if (x < 4) p.px[y * 32 + 24 + x] = kMagenta;
        }
    return p;
}

inline Picture SolidPicture(const std::string& file, int w, int h, uint32_t colour) {
    return Picture{file, w, h, std::vector<uint32_t>(size_t(w) * size_t(h), colour)};
}

inline bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
using kntest::InCI;

// Statements of the test script language as assembler text.
inline std::string Script(const std::string& text) { return kntest::ExprCompiler(text).Compile(); }

// Writes and runs the game; the manifest may hold rooms, sprites and tile
// sets. Everything the run printed is in the result.
inline kntest::GameRun RunGame(const std::string& manifest, const std::string& source,
                               const std::vector<Picture>& pictures, int timeoutSeconds = 120) {
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    if (dir.empty()) {
        run.error = "no scratch folder";
        return run;
    }
    for (const Picture& p : pictures)
        if (!GR_Image_SavePNG((dir + "/" + p.file).c_str(), reinterpret_cast<const uint8_t*>(p.px.data()), p.w, p.h)) {
            run.error = "cannot write " + p.file;
            return run;
        }
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics, err;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, &err) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err) ||
        !kngw::ParseManifest(afterGraphics, dir, &project, &err) || !kngw::WriteGame(project, &image, &err) ||
        !kngw::AppendGraphicsChunks(graphics, &image, &err) || !kngw::AppendRoomChunk(rooms, project, &image, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string log = dir + "/output.txt";
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 " + std::to_string(timeoutSeconds) + " '" +
                            std::string(KN_BINARY_DIR) + "/kestrelon' -game '" + game + "' </dev/null >'" + log +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    run.output = ss.str();
    if (WIFEXITED(rc)) {
        run.exitCode = WEXITSTATUS(rc);
        if (run.exitCode == 124 || run.exitCode == 137) {
            run.timedOut = true;
            run.exitCode = -1;
        }
    }
    return run;
}

// What a script printed with print(): the values between "|" separators.
inline std::vector<std::string> Printed(const std::string& output) {
    std::vector<std::string> out;
    std::string cur;
    bool any = false;
    for (char c : output) {
        if (c == '|') {
            out.push_back(cur);
            cur.clear();
            any = false;
        } else if (c == '\n') {
            // Lines of the runner's own (start-up, console texts) are not values.
            if (any) cur.clear();
            any = false;
            cur.clear();
        } else {
            cur += c;
            any = true;
        }
    }
    return out;
}

}  // namespace tmtest

// The runner needs an X display (Xvfb in CI, where its absence fails).
#define TM_REQUIRE_DISPLAY()                                                \
    do {                                                                    \
        if (!tmtest::HaveDisplay()) {                                       \
            if (tmtest::InCI()) FAIL() << "no X display in CI";             \
            GTEST_SKIP() << "no X display";                                 \
        }                                                                   \
    } while (0)
