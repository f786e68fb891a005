// Sprites named by URL end to end: a written game adds and replaces sprites
// from a loopback HTTP server; each call answers its index at once and the
// subtype-60 event comes when the download is over, with the image loaded
// (or the failure status for bodies that are no image, cut short, too large
// for the image loaders, or answered 404).
#include <gtest/gtest.h>

#include <string>

#include "../net/NetTestUtil.h"

namespace {

TEST(SpriteDownload, IndexAtOnceEventWithTheLoadedImageLater) {
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    // The peer lives beside this file; the helper starts scripts from tests/net.
    kntest::PythonPeer peer{"../sprite/image_peer.py", {}};
    ASSERT_GT(peer.Port(), 0);
    const std::string u = "http://127.0.0.1:" + std::to_string(peer.Port());
    const std::string create =
        "g.a = sprite_add('" + u + "/strip.png', 3, false, false, 1, 2); print(g.a); "
        "print(sprite_get_number(g.a)); "
        "print(sprite_add_ext('" + u + "/strip.png', 3, 0, 0, false)); "
        "g.r = sprite_add('" + u + "/strip.png', 1, false, false, 0, 0); print(g.r); "
        "print(sprite_replace(g.r, '" + u + "/wide.png', 1, false, false, 0, 0)); "
        "print(sprite_add('" + u + "/text.png', 1, false, false, 0, 0)); "
        "print(sprite_add('" + u + "/missing.png', 1, false, false, 0, 0)); "
        "print(sprite_add('" + u + "/truncated.png', 1, false, false, 0, 0)); "
        "print(sprite_add('" + u + "/huge.png', 1, false, false, 0, 0)); "
        "print(sprite_add_ext('" + u + "/text.png', 1, 0, 0, false)); "
        "print(sprite_add_ext('" + u + "/missing.png', 1, 0, 0, false)); "
        "print(sprite_add_ext('" + u + "/truncated.png', 1, 0, 0, false)); show_debug_message('added')";
    const std::string async =
        "print(ds_map_find_value(g.m, 'filename')); print(ds_map_find_value(g.m, 'id')); "
        "print(ds_map_find_value(g.m, 'http_status')); print(ds_map_find_value(g.m, 'status')); "
        "print(sprite_get_width(ds_map_find_value(g.m, 'id'))); "
        "print(sprite_get_height(ds_map_find_value(g.m, 'id'))); "
        "print(sprite_get_number(ds_map_find_value(g.m, 'id'))); "
        "print(sprite_get_xoffset(ds_map_find_value(g.m, 'id'))); show_debug_message('')";
    const kntest::GameRun run = kntest::RunAsyncGame(create, 60, async, 11);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    // Every index at once, the sprite still empty; sprite_replace answers false.
    const size_t added = out.find(
        "ref sprite 0|0|ref sprite 1|ref sprite 2|0|ref sprite 3|ref sprite 4|ref sprite 5|ref sprite 6|"
        "ref sprite 7|ref sprite 8|ref sprite 9|added\n");
    ASSERT_NE(added, std::string::npos) << out;
    const auto expect = [&](const std::string& line) {
        EXPECT_NE(out.find(u + line, added), std::string::npos) << line << "\n" << out;
    };
    // 12 x 5 strip in three frames, origin (1, 2); the same through the
    // asynchronous loader; the replaced slot first gets the strip, then the
    // 20 x 3 image.
    expect("/strip.png|0|200|0|4|5|3|1|\n");
    expect("/strip.png|1|200|0|4|5|3|0|\n");
    expect("/strip.png|2|200|0|12|5|1|0|\n");
    expect("/wide.png|2|200|0|20|3|1|0|\n");
    EXPECT_LT(out.find(u + "/strip.png|2|"), out.find(u + "/wide.png|2|"));
    // Failures: no image, 404, a body cut short (the transfer fails), a
    // header beyond the image loaders' size limit.
    expect("/text.png|3|200|-1|");
    expect("/missing.png|4|404|-1|");
    expect("/truncated.png|5|200|-1|");
    expect("/huge.png|6|200|-1|");
    expect("/text.png|7|200|-5|");
    expect("/missing.png|8|404|-4|");
    expect("/truncated.png|9|200|-4|");
    EXPECT_NE(out.find("Failed to decode data in Sprite_Add " + u + "/text.png\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to decode data in Sprite_Add " + u + "/huge.png\n"), std::string::npos) << out;
    // Nothing of a cut transfer reaches a decoder.
    EXPECT_EQ(out.find("Failed to decode data in Sprite_Add " + u + "/truncated.png"), std::string::npos) << out;
}

}  // namespace
