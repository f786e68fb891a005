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

#include "../common/ShellUtil.h"
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"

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
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' </dev/null 2>&1";
    return kntest::Shell(cmd);
}

}  // namespace spritetest
