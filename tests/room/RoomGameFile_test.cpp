// Rooms written by the game-file writer and read back through the loader's
// chunk table: settings, views, backgrounds, instances, tiles and layers.
#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "RoomTestUtil.h"
#include "core/MemoryManager.h"
#include "game/Object_Class.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"

using namespace roomtest;

namespace {

// Rooms are numbered as they are written, rmFirst 0 and rmSecond 1, while "rooms 1 0" sets the
// order of play. Instances without an id are numbered from 100001; the last wall names its own.
const char* kManifest = R"(
game RoomGame
rooms 1 0
object oPlayer
end
object oWall
    solid
end
room rmFirst
    size 1024 768
    speed 60
    colour 0x203040
    caption Level One
    views
    noclear
    background 0 3 10 20 visible htile hspeed 2
    view 0 0 0 320 240 0 0 640 480 follow oPlayer border 64 48
    instance oPlayer 32 48 rotation 90 layer Actors
    instance oWall 0 0 scale 2 2 colour 0x80FFFFFF layer Walls
    instance oWall 16 0 id 200000 layer Walls
    tile 4 8 8 0 0 16 16 1000000
    layer Actors -100 instances
    layer Walls 0 instances id 12
    layer Deco 50 assets
    sprite spr_tree 2 100 120
    layer Ground 100 tiles 3 2 2
    cells 1 2
    cells 0x10000003 0
    layer Sky 1000 background 5 htile colour 0xFF0000FF speed 0.5 0
end
room rmSecond
    persistent
    nocolour
end
)";

// A test calls Build to turn a manifest into a game image in memory, then Load to run that image
// through the loader's chunk table.
class RoomGameFileTest : public RoomTest {
protected:
    ConsoleCapture out;
    std::vector<uint8_t> image;

    // The memory manager and VM are started once for the process, since each test makes a new
    // fixture object. The static flag makes later calls return at once.
    static void InitOnce() {
        static bool done = false;
        if (done) return;
        done = true;
        MemoryManager::Init();
        VM_Init();
        VM_RegisterHookBuiltins();
        g_VMErrorHost.headless = true;
    }
    void SetUp() override {
        InitOnce();
        RoomTest::SetUp();
        g_pfnFormFatal = [](const char*) {};
        Room_InstallServices();
    }
    // The loaded rooms and game data are global, so they are freed after each test, rooms first,
    // before the base fixture cleans up.
    void TearDown() override {
        Room_FreeAll();
        Form_Free();
        RoomTest::TearDown();
    }
    // The room parser takes its blocks out of the manifest and leaves the rest for the general
    // parser. The room chunk is appended last, to an image already written, with the project at
    // hand for the objects that rooms name. The first step to fail ends the build.
    bool Build(const std::string& manifest, std::string* err) {
        std::vector<kngw::RoomDef> rooms;
        std::string rest;
        if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, err)) return false;
        kngw::Project p;
        if (!kngw::ParseManifest(rest, "", &p, err)) return false;
        if (!kngw::WriteGame(p, &image, err)) return false;
        return kngw::AppendRoomChunk(rooms, p, &image, err);
    }
    bool Load() {
        if (!Chunk_ReadHeader(image.data(), uint32_t(image.size()))) return false;
        return Chunk_ProcessAll(image.data(), uint32_t(image.size()));
    }
};

std::vector<std::string> LayerNames(CRoom* r) {
    std::vector<std::string> v;
    for (CLayer* l = r->layersFirst; l; l = l->m_flink) v.push_back(l->m_pName ? l->m_pName : "");
    return v;
}

}  // namespace

TEST_F(RoomGameFileTest, WrittenRoomsLoadWithTheirFields) {
    std::string err;
    ASSERT_TRUE(Build(kManifest, &err)) << err;
    ASSERT_TRUE(Load()) << out.text;
    ASSERT_EQ(Room_Count(), 2);
    // The first room played is index 1, not the first one written.
    EXPECT_EQ(Room_First(), 1);  // "rooms 1 0"
    EXPECT_EQ(Room_Next(1), 0);
    CRoom* r = Room_Get(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Room_Find("rmSecond"), 1);
    EXPECT_STREQ(r->caption, "Level One");
    EXPECT_EQ(r->width, 1024);
    EXPECT_EQ(r->height, 768);
    EXPECT_EQ(r->speed, 60);
    EXPECT_EQ(r->colour, 0x203040u);
    EXPECT_TRUE(r->viewsEnabled);
    EXPECT_FALSE(r->clearDisplayBuffer);
    EXPECT_TRUE(r->backgrounds[0]->visible);
    EXPECT_EQ(r->backgrounds[0]->index, 3);
    EXPECT_EQ(r->backgrounds[0]->y, 20.0f);
    EXPECT_EQ(r->backgrounds[0]->hspeed, 2.0f);
    EXPECT_TRUE(r->views[0]->visible);
    EXPECT_FALSE(r->views[1]->visible);
    EXPECT_EQ(r->views[0]->viewW, 320.0f);
    // The manifest follows an object by name; the loaded view holds its index.
    EXPECT_EQ(r->views[0]->followObject, Object_Find("oPlayer"));
    EXPECT_EQ(r->views[0]->hborder, 64);
    EXPECT_EQ(r->views[0]->vborder, 48);
    EXPECT_EQ(r->tileCount, 1);
    CRoom* second = Room_Get(1);
    EXPECT_TRUE(second->persistent);
    EXPECT_FALSE(second->showColour);
    EXPECT_EQ(second->instanceList, nullptr);

    EXPECT_EQ(LayerNames(r), (std::vector<std::string>{"Actors", "Walls", "Deco", "Ground", "Sky"}));
    // Found by the id 12 that the manifest gives this layer.
    CLayer* walls = CLayerManager::GetLayerFromID(r, 12);
    ASSERT_NE(walls, nullptr);
    EXPECT_EQ(walls->m_elementCount, 2);
    // The layer is written as "Sky", so this also checks that the lookup ignores case.
    CLayer* sky = CLayerManager::GetLayerFromName(r, "sky");
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(sky->m_hspeed, 0.5f);
    auto* bg = static_cast<CLayerBackgroundElement*>(sky->m_elementsFirst);
    ASSERT_EQ(bg->m_type, LAYER_ELEMENT_BACKGROUND);
    EXPECT_EQ(bg->m_pBackground->index, 5);
    EXPECT_TRUE(bg->m_pBackground->htiled);
    // The manifest's 0xFF0000FF has alpha in its top byte, and the blend keeps only the lower
    // three.
    EXPECT_EQ(bg->m_pBackground->blend, 0x0000FFu);
    auto* tm = static_cast<CLayerTilemapElement*>(CLayerManager::GetLayerFromName(r, "Ground")->m_elementsFirst);
    ASSERT_EQ(tm->m_type, LAYER_ELEMENT_TILEMAP);
    EXPECT_EQ(tm->m_backgroundIndex, 3);
    // Cells are stored row by row. The grid is 2 wide, so index 2 is the first cell of the second
    // row.
    EXPECT_EQ(tm->m_pTiles[2], 0x10000003u);
    auto* tree = static_cast<CLayerSpriteElement*>(CLayerManager::GetLayerFromName(r, "Deco")->m_elementsFirst);
    ASSERT_EQ(tree->m_type, LAYER_ELEMENT_SPRITE);
    EXPECT_STREQ(tree->m_pName, "spr_tree");
    EXPECT_EQ(tree->m_y, 120.0f);

    // Room start: instances in record order with the record ids, each on
    // the layer its element names.
    CRoom cur;
    // The room is started on a copy, so the loaded record stays as it was read. The copy is made
    // current before its instances are created.
    g_CurrentRoom = &cur;
    cur.CopyFrom(r, false, true);
    CLayerManager::StartRoomLayers(&cur);
    ASSERT_EQ(cur.createdIds.count, 3);
    EXPECT_EQ(cur.createdIds.data[0], 100001);
    EXPECT_EQ(cur.createdIds.data[1], 100002);
    EXPECT_EQ(cur.createdIds.data[2], 200000);
    CInstance* player = InstanceMap_Find(100001);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->i_objectindex, Object_Find("oPlayer"));
    EXPECT_EQ(player->i_imageangle, 90.0f);
    // The instance line gives no depth; -100 comes from the Actors layer.
    EXPECT_EQ(player->i_depth, -100.0f);
    EXPECT_EQ(player->layer, CLayerManager::GetLayerFromName(&cur, "Actors")->m_id);
    CInstance* wall = InstanceMap_Find(100002);
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->layer, 12);
    EXPECT_EQ(wall->i_imagescalex, 2.0f);
    // The top byte of the colour 0x80FFFFFF is alpha: 0x80 is 128, about 0.502 of 255.
    EXPECT_NEAR(wall->i_imagealpha, 128 / 255.0, 1e-6);
    EXPECT_EQ(cur.tiles[0].depth, 1000000.0f);
    // cur is a local, so the global must let go of it before it is destroyed.
    g_CurrentRoom = nullptr;
}

TEST_F(RoomGameFileTest, ManifestMistakesAreReported) {
    // In order: an unknown object, three cells for a 2 by 2 grid, cells with no tile layer before
    // them, an unknown word, a room without its end, and an instance on a layer that is not there.
    const char* bad[] = {
        "room r\n  instance nobody 0 0\nend\n",
        "room r\n  layer L 0 tiles 0 2 2\n  cells 1 2 3\nend\n",
        "room r\n  cells 1\nend\n",
        "room r\n  wobble\nend\n",
        "room r\n",
        "room r\n  instance 0 1 2 layer Nowhere\nend\n",
    };
    for (const char* m : bad) {
        SCOPED_TRACE(m);
        std::string err;
        // Emptied so that no case starts with bytes from the one before. Build must fail and also
        // say why.
        image.clear();
        EXPECT_FALSE(Build(m, &err));
        EXPECT_FALSE(err.empty());
    }
}
