// Written games with sprites run by the runner under a real display: the
// display check (a failure in CI, a skip elsewhere) and the write-and-run of
// a manifest with rooms and graphics, giving back everything the runner
// printed.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "../common/ShellUtil.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"
#include "linux/Support_FileM.h"

namespace spritetest {

inline bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
using kntest::InCI;

// Writes dir/game.unx from the manifest (files named in it are read from
// dir; files the graphics write beside the game go to filesDir, default
// dir) and runs it with HOME=dir under a 30 s timeout. Empty output and
// *error set when the writer refuses the project.
inline std::string RunGraphicsGame(const std::string& manifest, const std::string& dir, std::string* error,
                                   const std::string& filesDir = "") {
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    std::vector<kngw::PageFile> files;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, error) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, error) ||
        !kngw::ParseManifest(afterGraphics, dir, &project, error) || !kngw::WriteGame(project, &image, error) ||
        !kngw::AppendGraphicsChunks(graphics, &image, error, &files) ||
        !kngw::AppendRoomChunk(rooms, project, &image, error) ||
        !kngw::WritePageFiles(files, filesDir.empty() ? dir : filesDir, error))
        return {};
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    // An error these games expect ends them with its report, without waiting
    // on the error box for an answer.
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' -noerrors </dev/null 2>&1";
    return kntest::Shell(cmd);
}

// A skeleton atlas of one 8 x 8 page: region "red" (the page's left half)
// and "green" (its right half), and that page written as a PNG.
inline const char* const kRedGreenAtlas =
    "page.png\nsize: 8, 8\n"
    "red\n  xy: 0, 0\n  size: 4, 4\n"
    "green\n  xy: 4, 0\n  size: 4, 4\n";
inline bool WriteRedGreenPage(const std::string& path) {
    std::vector<uint32_t> page(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) page[size_t(y * 8 + x)] = x < 4 ? 0xFF0000FFu : 0xFF00FF00u;
    return GR_Image_SavePNG(path.c_str(), reinterpret_cast<const uint8_t*>(page.data()), 8, 8);
}

// Runs a written game headless with HOME at home (its save area lies below
// it), puts HOME back and deletes home.
inline kntest::GameRun RunHeadlessAtHome(const std::string& home, const std::string& manifest,
                                         const std::string& source, int timeoutSeconds) {
    const char* oldHome = std::getenv("HOME");
    const std::string keepHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    kntest::GameRun run = kntest::RunWrittenGame(manifest, source, "-headless -noaudio", timeoutSeconds);
    if (oldHome) setenv("HOME", keepHome.c_str(), 1);
    else unsetenv("HOME");
    Platform_DeleteDirectoryTree(home.c_str());
    return run;
}

}  // namespace spritetest
