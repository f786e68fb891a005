// Written games with graphics chunks for the room tests run under the X
// display: the pictures are made in the game's folder first, then the game
// file is written beside them.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "GameWriter_Sprites.h"
#include "../common/XGame.h"

namespace kntest_x {

// Writes dir/game.asm and dir/game.unx from the manifest and source, after
// `prepare` (a shell command run in dir, printing "ok") has made the
// pictures the manifest names; false with err set otherwise.
inline bool WriteGraphicsGame(const std::string& dir, const std::string& manifest, const std::string& source,
                              const std::string& prepare, std::string* err) {
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    if (Shell("cd '" + dir + "' && " + prepare) != "ok") {
        *err = "could not make the pictures: " + prepare;
        return false;
    }
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, rest;
    kngw::GraphicsProject graphics;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, err) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &rest, err) || !kngw::ParseManifest(rest, dir, &p, err) ||
        !kngw::WriteGame(p, &img, err) || !kngw::AppendGraphicsChunks(graphics, &img, err) ||
        !kngw::AppendRoomChunk(rooms, p, &img, err))
        return false;
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    return true;
}

}  // namespace kntest_x
