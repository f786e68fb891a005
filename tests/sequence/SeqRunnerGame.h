// Games with sprites and sequences run by the runner executable as a child
// with a timeout: the writer's sequence, room, graphics and game parts in
// one image, plain PNG frames, and what the tools the tests lean on need
// (an X display, ImageMagick), which CI must have.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "../media/MediaTest.h"
#include "GameWriter_Sequences.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"

namespace seqgame {

using kntest::MediaShell;

// Skips without a display or one of the tools (fails in CI).
#define SEQGAME_REQUIRE(...) KN_MEDIA_REQUIRE(true, __VA_ARGS__)

// An 8 x 8 frame: opaque white where keep(x, y), clear elsewhere.
template <class F>
bool WriteFrame(const std::string& path, F keep) {
    std::vector<uint32_t> px(64, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if (keep(x, y)) px[size_t(y * 8 + x)] = 0xFFFFFFFFu;
    return GR_Image_SavePNG(path.c_str(), reinterpret_cast<const uint8_t*>(px.data()), 8, 8);
}

// Writes dir/game.asm and dir/game.unx from the manifest (its sequence,
// room and graphics parts, the rest for the game writer).
inline bool WriteGame(const std::string& dir, const std::string& manifest, const std::string& source,
                      std::string* err) {
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    kngw::SequenceProject seqs;
    std::vector<kngw::RoomDef> rooms;
    std::string afterSeqs, afterRooms, afterGraphics;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    if (!kngw::ParseSequenceManifest(manifest, &seqs, &afterSeqs, err) ||
        !kngw::ParseRoomManifest(afterSeqs, &rooms, &afterRooms, err) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, err) ||
        !kngw::ParseManifest(afterGraphics, dir, &project, err) || !kngw::WriteGame(project, &image, err) ||
        !kngw::AppendGraphicsChunks(graphics, &image, err) || !kngw::AppendRoomChunk(rooms, project, &image, err) ||
        !kngw::AppendSequenceChunks(seqs, &image, err))
        return false;
    std::ofstream out(dir + "/game.unx", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good();
}

// Runs the written game (HOME is the folder, so saved files land in
// dir/.config/NAME) and answers everything it printed.
inline std::string Run(const std::string& dir) {
    return MediaShell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" + dir +
                 "/game.unx' </dev/null 2>&1");
}

// Assembler lines printing a text.
inline std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
// Assembler lines printing a variable (self.x, ...).
inline std::string PrintVar(const std::string& var) {
    return "    push.v " + var + "\n    call.i $PRINT 1\n    popz.v\n";
}

}  // namespace seqgame
