// Writes a whole game file from a manifest with rooms, sprites and code the
// way the project's writer composes them (code chunks, then graphics, then
// rooms), for tests that run the runner executable on it.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"

namespace kntest {

// Files the manifest names are read from dir; the game goes to dir/game.unx.
inline bool WriteGameFile(const std::string& manifest, const std::string& dir, std::string* error) {
    std::vector<kngw::RoomDef> rooms;
    std::string rest, rest2;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, error)) return false;
    kngw::GraphicsProject graphics;
    if (!kngw::ParseGraphicsManifest(rest, dir, &graphics, &rest2, error)) return false;
    kngw::Project project;
    if (!kngw::ParseManifest(rest2, dir, &project, error)) return false;
    std::vector<uint8_t> image;
    if (!kngw::WriteGame(project, &image, error)) return false;
    if (!kngw::AppendGraphicsChunks(graphics, &image, error)) return false;
    if (!kngw::AppendRoomChunk(rooms, project, &image, error)) return false;
    std::ofstream out(dir + "/game.unx", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good();
}

}  // namespace kntest
