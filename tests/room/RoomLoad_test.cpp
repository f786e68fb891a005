// Room records from a hand-built ROOM chunk: fields, lists, layers, room
// start from the records, and damaged chunks.
#include <cmath>

#include "RoomTestUtil.h"
#include "core/Code_Function.h"

using namespace roomtest;

namespace {

// Builds a small room chunk word by word in memory, loads it and checks the rooms, layers and
// instances that come out. BuildRoom writes strings and records into an image, notes their offsets
// in Built, and Load passes the image to the loader. Tests either load it as it is or patch words
// at known offsets first to imitate damage. Loaded rooms point into the image and the loader
// writes to it, so an image has to outlive its rooms and is built or copied anew for another load.
// Further tests cover room start, the list of rooms and their playing order.
struct Built {
    Image img;
    // Positions are kept as offsets from the start of the image, not as pointers, so they stay
    // valid when the bytes grow or the whole struct is copied.
    uint32_t payload = 0, payloadSize = 0;
    // Offsets of the four instance records, so a test can see what the loader wrote into them.
    uint32_t instRecord[4] = {};
    uint32_t roomRecord = 0;
};

uint32_t InstanceRecord(Image& img, int32_t x, int32_t y, int32_t obj, int32_t id, uint32_t colour, float rot) {
    // Twelve words, with floats stored as their bits. Word 4 is the code reference, with -1 for
    // none, and the colour word carries alpha in its top byte above 24 bits of blend.
    return img.Words({uint32_t(x), uint32_t(y), uint32_t(obj), uint32_t(id), uint32_t(-1), FBits(2.0f), FBits(1.0f),
                      FBits(0.5f), 3u, colour, FBits(rot), uint32_t(-1)});
}

// One room with backgrounds, views, instances, tiles and four layers.
Built BuildRoom(int32_t flags = (2 << 16) | 1 | 4) {
    Built b;
    Image& img = b.img;
    // Strings and inner records come first, because writing one returns the offset that the outer
    // record must hold.
    uint32_t name = img.Str("rmMain");
    uint32_t caption = img.Str("The Caption");
    // Word 2 is the background index, words 3 and 4 the position, 5 and 6 the tiling flags, 7 and
    // 8 the speeds. Word 9, at byte 36, is the stretch flag that a later test turns on.
    uint32_t bg0 = img.Words({1, 0, 4, uint32_t(-10), 20, 1, 0, 2, uint32_t(-3), 0});
    uint32_t bgList = img.List({bg0});
    uint32_t view0 = img.Words({1, 10, 20, 300, 200, 0, 0, 600, 400, 32, 32, uint32_t(-1), uint32_t(-1), 7});
    uint32_t viewList = img.List({view0});
    // The four instances differ on purpose: one scaled and coloured, one with object -1 that can't
    // be created, one rotated by 45, and one that a test declares to be carried over from another
    // room.
    b.instRecord[0] = InstanceRecord(img, 10, 20, 0, 100001, 0x80FF00FFu, 0);
    b.instRecord[1] = InstanceRecord(img, 30, 40, -1, 100002, 0xFFFFFFFF, 0);
    b.instRecord[2] = InstanceRecord(img, 50, 60, 0, 100003, 0xFFFFFFFF, 45);
    b.instRecord[3] = InstanceRecord(img, 70, 80, 0, 100004, 0xFFFFFFFF, 0);
    uint32_t instList = img.List({b.instRecord[0], b.instRecord[1], b.instRecord[2], b.instRecord[3]});
    uint32_t tile0 = img.Words({5, 6, 2, 0, 0, 16, 16, 1000, 10000001, FBits(1), FBits(1), 0x40123456});
    uint32_t tileList = img.List({tile0});

    // Layers: instances (ids 100001, 100003, 100004, 100099), background,
    // assets (one sprite), tiles 2x2.
    uint32_t lname0 = img.Str("Instances");
    uint32_t instIds = img.List({100001, 100003, 100004, 100099});
    (void)instIds;
    // A layer header is name, id, kind, depth, offsets, speeds, two flags, then the effect name
    // and its parameter count. The data for the kind has no offset of its own and must be written
    // right after this header.
    std::vector<uint32_t> l0 = {lname0, 5, 2, 100, 0, 0, 0, 0, 1, 1, 0, 0};
    uint32_t layer0 = img.Words(l0);
    img.List({100001, 100003, 100004, 100099});  // type data follows the header directly
    uint32_t lname1 = img.Str("Background");
    // The name was written before this header, because a string placed between header and data
    // would be read as data.
    uint32_t layer1 = img.Words({lname1, 6, 1, 200, FBits(1.5f), 0, FBits(2.0f), 0, 1, 1, 0, 0});
    img.Words({1, 0, 3, 1, 1, 0, 0x80FF0000u, FBits(0), FBits(1), 1});
    uint32_t lname2 = img.Str("Assets");
    uint32_t sprName = img.Str("spr_a");
    // The frame, 2.0 in word 9, is the value that later shows up both as image index and as
    // sequence position.
    uint32_t sprRec = img.Words({sprName, 4, 11, 12, FBits(1), FBits(1), 0xFFFFFFFF, FBits(1), 0, FBits(2), FBits(0)});
    uint32_t sprList = img.List({sprRec});
    uint32_t effName = img.Str("_filter_tint");
    uint32_t pName = img.Str("g_TintCol");
    uint32_t pVal = img.Str("#FF0000FF");
    uint32_t texName = img.Str("g_Tex");
    uint32_t texVal = img.Str("pic.png");
    // Depth 100 equals that of the first layer, which tests the order of ties. The last two words
    // announce an effect with two parameters.
    uint32_t layer2 = img.Words({lname2, 7, 3, 100, 0, 0, 0, 0, 1, 1, effName, 2});
    // The parameters, as type, name and value, stand between the header and the layer's own data,
    // so their count decides where that data begins.
    img.Words({1, pName, pVal, 2, texName, texVal});
    img.Words({0, sprList, 0, 0});
    uint32_t lname3 = img.Str("Tiles");
    uint32_t layer3 = img.Words({lname3, 40, 4, 300, 0, 0, 0, 0, 1, 1, 0, 0});
    // A tile layer's data is background index, width and height, followed at once by the 2 x 2
    // cells.
    img.Words({1, 2, 2, 1, 2, 3, 0x10000004});
    uint32_t layerList = img.List({layer0, layer1, layer2, layer3});

    // Tests patch this record by byte offset: backgrounds at 0x28, instances at 0x30, tiles at
    // 0x34 and layers at 0x58. A word added in front of these would shift them all.
    std::vector<uint32_t> rec = {name,    caption, 800, 600, 60, 1, 0x112233, 0, uint32_t(-1), uint32_t(flags),
                                 bgList,  viewList, instList, tileList, 1, 0, 0, 0, 0, FBits(2.5f), FBits(-9.7f),
                                 FBits(0.1f), layerList, 0};
    b.roomRecord = img.Words(rec);
    // The list has two entries, and the offset 0 in the second stands for a room slot that exists
    // but is empty.
    b.payload = img.List({b.roomRecord, 0});
    // The room list was written last, so the payload runs to the end of the image: a count and two
    // offsets, 12 bytes.
    b.payloadSize = b.img.Size() - b.payload;
    return b;
}

// The loader gets the payload and the whole image, since the offsets inside records count from the
// start of the image. Built isn't const because loading rewrites some of its words.
bool Load(Built& b) {
    return Room_LoadAll(b.img.bytes.data() + b.payload, b.payloadSize, b.img.bytes.data(), b.img.Size());
}

// Reads a word as signed, so that a stored 0xFFFFFFFF compares equal to -1.
int32_t W(const Built& b, uint32_t rec, int word) { return int32_t(b.img.Get32(rec + 4 * word)); }

std::vector<int32_t> ElementOrder(CLayer* l) {
    // Non-instance elements appear as minus their type, not their id, so the result doesn't depend
    // on ids given out at run time.
    std::vector<int32_t> out;
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
        out.push_back(e->m_type == LAYER_ELEMENT_INSTANCE ? static_cast<CLayerInstanceElement*>(e)->m_instanceID
                                                          : -e->m_type);
    return out;
}

}  // namespace

TEST_F(RoomTest, ChunkLoadsRoomFields) {
    Built b = BuildRoom();
    ASSERT_TRUE(Load(b));
    // The empty slot counts towards the total, so room indices match positions in the file.
    ASSERT_EQ(Room_Count(), 2);
    EXPECT_FALSE(Room_Exists(1));
    EXPECT_STREQ(Room_GetName(1), "<undefined>");
    CRoom* r = Room_Get(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "rmMain");
    EXPECT_STREQ(Room_GetName(0), "rmMain");
    EXPECT_STREQ(r->caption, "The Caption");
    EXPECT_EQ(r->width, 800);
    EXPECT_EQ(r->height, 600);
    EXPECT_EQ(r->speed, 60);
    EXPECT_TRUE(r->persistent);
    EXPECT_EQ(r->colour, 0x112233u);
    EXPECT_FALSE(r->showColour);
    EXPECT_TRUE(r->viewsEnabled);
    EXPECT_FALSE(r->clearViewBackground);
    EXPECT_FALSE(r->clearDisplayBuffer);  // bit 2 set
    EXPECT_TRUE(r->physicsWorld);
    // Gravity is cut to whole numbers towards zero: 2.5 becomes 2 and -9.7 becomes -9, not -10.
    EXPECT_EQ(r->physicsGravityX, 2);
    EXPECT_EQ(r->physicsGravityY, -9);
    EXPECT_FLOAT_EQ(r->physicsPixelsToMetres, 0.1f);
    // Background slot 0 from the record, the others cleared.
    EXPECT_TRUE(r->backgrounds[0]->visible);
    EXPECT_EQ(r->backgrounds[0]->index, 4);
    EXPECT_EQ(r->backgrounds[0]->x, -10.0f);
    EXPECT_TRUE(r->backgrounds[0]->htiled);
    EXPECT_FALSE(r->backgrounds[0]->vtiled);
    EXPECT_EQ(r->backgrounds[0]->vspeed, -3.0f);
    EXPECT_EQ(r->backgrounds[0]->xscale, 1.0f);
    // The file describes one background, and the remaining slots get index -1 for no picture.
    EXPECT_EQ(r->backgrounds[1]->index, -1);
    EXPECT_TRUE(r->views[0]->visible);
    EXPECT_EQ(r->views[0]->viewW, 300.0f);
    EXPECT_EQ(r->views[0]->portW, 600);
    EXPECT_EQ(r->views[0]->followObject, 7);
    EXPECT_EQ(r->views[1]->viewW, 640.0f);
    // Record lists.
    ASSERT_NE(r->instanceList, nullptr);
    EXPECT_EQ(r->instanceList->count, 4);
    EXPECT_EQ(r->tileCount, 1);
    // The code words became code-list positions.
    EXPECT_EQ(CodeList_Get(W(b, b.instRecord[0], 4)), nullptr);
    EXPECT_NE(W(b, b.instRecord[0], 4), -1);
    // Layers sorted by depth; equal depths keep file order.
    ASSERT_EQ(r->layerCount, 4);
    std::vector<int32_t> ids;
    for (CLayer* l = r->layersFirst; l; l = l->m_flink) ids.push_back(l->m_id);
    // The depths are 100, 100, 200 and 300. Layers 5 and 7 tie and keep file order, and layer 6
    // follows although the file lists it before 7.
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 7, 6, 40}));
    CLayer* inst = CLayerManager::GetLayerFromName(r, "instances");
    ASSERT_NE(inst, nullptr);
    // Instance elements end up in reverse file order.
    EXPECT_EQ(ElementOrder(inst), (std::vector<int32_t>{100099, 100004, 100003, 100001}));
    CLayer* bg = CLayerManager::GetLayerFromID(r, 6);
    auto* bge = static_cast<CLayerBackgroundElement*>(bg->m_elementsFirst);
    ASSERT_NE(bge->m_pBackground, nullptr);
    // The word 0x80FF0000 is split: the low 24 bits give the blend and the top byte 0x80 gives 128
    // / 255 as alpha.
    EXPECT_EQ(bge->m_pBackground->blend, 0xFF0000u);
    EXPECT_NEAR(bge->m_pBackground->alpha, 128 / 255.0, 1e-6);
    EXPECT_EQ(bge->m_pBackground->speedType, 1);
    EXPECT_EQ(bg->m_xoffset, 1.5f);
    // Effect info: the texture entry is dropped, the colour reads low byte first.
    CLayer* assets = CLayerManager::GetLayerFromID(r, 7);
    ASSERT_NE(assets->m_pEffectInfo, nullptr);
    EXPECT_STREQ(assets->m_pEffectInfo->name, "_filter_tint");
    // Two parameters were written but one is left, as the texture entry isn't kept.
    ASSERT_EQ(assets->m_pEffectInfo->paramCount, 1);
    const float* c = static_cast<const float*>(assets->m_pEffectInfo->params[0].values);
    ASSERT_EQ(assets->m_pEffectInfo->params[0].count, 4);
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[1], 0.0f);
    EXPECT_FLOAT_EQ(c[2], 0.0f);
    EXPECT_FLOAT_EQ(c[3], 1.0f);
    auto* spr = static_cast<CLayerSpriteElement*>(assets->m_elementsFirst);
    ASSERT_EQ(spr->m_type, LAYER_ELEMENT_SPRITE);
    EXPECT_STREQ(spr->m_pName, "spr_a");
    EXPECT_EQ(spr->m_x, 11.0f);
    EXPECT_EQ(spr->m_imageIndex, 2.0f);
    EXPECT_EQ(spr->m_sequencePosition, 2.0f);
    auto* tm = static_cast<CLayerTilemapElement*>(CLayerManager::GetLayerFromID(r, 40)->m_elementsFirst);
    ASSERT_EQ(tm->m_type, LAYER_ELEMENT_TILEMAP);
    EXPECT_EQ(tm->m_mapWidth, 2);
    EXPECT_EQ(tm->m_pTiles[3], 0x10000004u);
    // The cells aren't copied: the pointer leads into the loaded image, which has to stay in
    // memory as long as the room uses it.
    EXPECT_TRUE(Wad_ContainsPointer(tm->m_pTiles));
    // Run-time layer ids start above the file's largest.
    CLayer* fresh = CLayerManager::AddLayer(r, 0, "x");
    // The largest id in the file is 40, so the next is 41. Without this a new layer could share an
    // id with a loaded one.
    EXPECT_EQ(fresh->m_id, 41);
}

TEST_F(RoomTest, FileVersionFiveReadsNoPhysics) {
    // The version comes from the game's header, not from the room record, so it must be set before
    // loading. The record's physics word is still 1 and is ignored.
    g_GameForm.header.bytecodeVersion = 5;
    Built b = BuildRoom(1);  // record version 0: no layer list either
    ASSERT_TRUE(Load(b));
    CRoom* r = Room_Get(0);
    EXPECT_FALSE(r->physicsWorld);
    EXPECT_TRUE(r->clearDisplayBuffer);
    EXPECT_EQ(r->layerCount, 0);
}

TEST_F(RoomTest, RoomStartCreatesRecordInstancesInOrder) {
    Built b = BuildRoom();
    ASSERT_TRUE(Load(b));
    // Reports the fourth instance as already brought along by the player's last room, so room
    // start must not create it again.
    g_RoomServices.isCarriedPersistent = [](int32_t id) { return id == 100004; };
    for (int pass = 0; pass < 2; ++pass) {  // leaving and re-entering gives the same ids
        CRoom cur;
        // Of four records two become instances: 100002 has object -1 and 100004 is carried over.
        cur.CopyFrom(Room_Get(0), false, true);
        ASSERT_EQ(cur.createdIds.count, 2);
        EXPECT_EQ(cur.createdIds.data[0], 100001);
        EXPECT_EQ(cur.createdIds.data[1], 100003);
        ASSERT_EQ(cur.activeList.count, 2);
        CInstance* a = cur.activeList.first;
        EXPECT_EQ(a->i_id, 100001);
        EXPECT_EQ(a->i_x, 10.0f);
        EXPECT_EQ(a->i_imagescalex, 2.0f);
        EXPECT_EQ(a->i_imageindex, 3.0f);
        EXPECT_EQ(a->i_imageblend, 0xFF00FFu);
        EXPECT_NEAR(a->i_imagealpha, 128 / 255.0, 1e-6);
        // Scale 2 and a colour with half alpha rule out the plain way of drawing.
        EXPECT_FALSE(a->m_Instflags & INSTFLAG_PLAIN_DRAW);
        EXPECT_EQ(InstanceMap_Find(100001), a);
        // Placed on the layer of the instance element the layer copy made.
        EXPECT_TRUE(a->m_Instflags & INSTFLAG_ON_LAYER);
        EXPECT_EQ(a->layer, 5);
        // The depth is that of layer 5, because the layer's instance element claims this instance.
        EXPECT_EQ(a->i_depth, 100.0f);
        CInstance* c = a->roomNext;
        EXPECT_EQ(c->i_id, 100003);
        EXPECT_EQ(cur.tileCount, 1);
        EXPECT_EQ(cur.tiles[0].id, 10000001);
        // The top byte of the tile's colour word, 0x40, isn't part of the blend.
        EXPECT_EQ(cur.tiles[0].blend, 0x123456u);
        // Room start drops the instance elements whose instance never came.
        CLayerManager::StartRoomLayers(&cur);
        CLayer* l = CLayerManager::GetLayerFromID(&cur, 5);
        // The copy adds each element at the front again, so the order turns over.
        EXPECT_EQ(ElementOrder(l), (std::vector<int32_t>{100001, 100003}));
        EXPECT_EQ(l->m_elementCount, 2);
        // The template keeps unlinked elements.
        EXPECT_EQ(CLayerManager::GetLayerFromID(Room_Get(0), 5)->m_elementCount, 4);
    }
    // The running room of each pass has been destroyed at the end of its scope, and its instances
    // have left the global map with it.
    EXPECT_EQ(InstanceMap_Find(100001), nullptr);
}

TEST_F(RoomTest, EmptyInstanceListClearsTheRecordWord) {
    Built b = BuildRoom();
    uint32_t emptyList = b.img.List({});
    // Redirects the record to a list with count 0. The loader treats this as no list and writes 0
    // back into the image, so a later copy finds nothing to create.
    b.img.Put32(b.roomRecord + 0x30, emptyList);
    ASSERT_TRUE(Load(b));
    CRoom* r = Room_Get(0);
    EXPECT_EQ(r->instanceList, nullptr);
    EXPECT_EQ(b.img.Get32(b.roomRecord + 0x30), 0u);
    CRoom cur;
    cur.CopyFrom(r, false, true);
    EXPECT_EQ(cur.createdIds.count, 0);
    EXPECT_EQ(cur.activeList.count, 0);
}

TEST_F(RoomTest, DamagedChunksFailCleanly) {
    // A case names a damage and the function that applies it to a fresh image.
    struct Case {
        const char* what;
        void (*spoil)(Built&);
    };
    // The offsets lead to a list, whose first word is the count and whose next is the first entry.
    // An instance record takes 48 bytes, so an entry 8 bytes before the end starts inside the
    // image but can't fit.
    const Case cases[] = {
        {"name outside", [](Built& b) { b.img.Put32(b.roomRecord, 0xFFFFFF00u); }},
        {"instance list count huge", [](Built& b) { b.img.Put32(b.img.Get32(b.roomRecord + 0x30), 0x7FFFFFFF); }},
        {"instance record outside",
         [](Built& b) { b.img.Put32(b.img.Get32(b.roomRecord + 0x30) + 4, b.img.Size() - 8); }},
        {"layer list outside", [](Built& b) { b.img.Put32(b.roomRecord + 0x58, 0xFFFFFFF0u); }},
        {"tile list negative", [](Built& b) { b.img.Put32(b.img.Get32(b.roomRecord + 0x34), 0x80000000u); }},
        {"room offset past end", [](Built& b) { b.img.Put32(b.payload + 4, b.img.Size() - 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built again for each case, since the damage and the loader's own writes stay in the
        // image.
        Built b = BuildRoom();
        c.spoil(b);
        ConsoleCapture cap;
        EXPECT_FALSE(Load(b));
        // A failed load must leave no room behind, even where part of the record had been read
        // before the fault was met.
        EXPECT_EQ(Room_Count(), 0);
        EXPECT_FALSE(cap.text.empty());
    }
    // A payload whose count runs past its end.
    Built b = BuildRoom();
    ConsoleCapture cap;
    // With a payload of 4 bytes the count fits, but the two offsets it promises lie beyond the
    // end.
    EXPECT_FALSE(Room_LoadAll(b.img.bytes.data() + b.payload, 4, b.img.bytes.data(), b.img.Size()));
}

TEST_F(RoomTest, TruncatedRecordFails) {
    Built b = BuildRoom();
    // Keeps 0x40 bytes, which is 16 of the record's 24 words; the layer list offset is among those
    // cut.
    b.img.bytes.resize(b.roomRecord + 0x40);  // the record's tail is missing
    Image& img = b.img;
    uint32_t payload = img.List({b.roomRecord});
    ConsoleCapture cap;
    // The image size passed is the offset of the new list, so for the loader the image ends where
    // the record was cut. The payload of 8 bytes is a count and one offset.
    EXPECT_FALSE(Room_LoadAll(img.bytes.data() + payload, 8, img.bytes.data(), payload));
    EXPECT_EQ(Room_Count(), 0);
}

TEST_F(RoomTest, RoomListAddDuplicateAssign) {
    Built b = BuildRoom();
    ASSERT_TRUE(Load(b));
    EXPECT_EQ(Room_Find("rmMain"), 0);
    // Room names are matched with case, unlike layer names.
    EXPECT_EQ(Room_Find("RMMAIN"), -1);
    int32_t added = Room_Add();
    // A new room goes behind the existing slots; the empty slot 1 isn't filled.
    EXPECT_EQ(added, 2);
    EXPECT_STREQ(Room_GetName(2), "__newroom2");
    EXPECT_EQ(Room_Get(2)->speed, 30);
    int32_t dup = Room_Duplicate(0);
    EXPECT_EQ(dup, 3);
    EXPECT_STREQ(Room_GetName(3), "__newroom3");
    EXPECT_EQ(Room_Duplicate(1), -1);  // empty slot
    EXPECT_EQ(Room_Duplicate(9), -1);
    CRoom* d = Room_Get(3);
    EXPECT_EQ(d->width, 800);
    ASSERT_NE(d->instanceList, nullptr);
    EXPECT_EQ(d->instanceList->count, 4);
    EXPECT_NE(d->instanceList, Room_Get(0)->instanceList);  // own copies
    // Entering the duplicate creates the same ids as the source.
    {
        CRoom cur;
        cur.CopyFrom(d, false, true);
        // No instance is reported as carried over in this test, so 100004 is created as well and
        // just the record with object -1 is skipped.
        EXPECT_EQ(cur.createdIds.count, 3);
        EXPECT_EQ(cur.createdIds.data[0], 100001);
    }
    int32_t newId = d->AddRecordInstance(0, 5.7f, 6.2f);
    EXPECT_EQ(newId, 100001);  // g_LastInstanceId was 100000
    EXPECT_EQ(d->instanceList->count, 5);
    d->ClearRecordInstances();
    EXPECT_EQ(d->instanceList, nullptr);
    EXPECT_TRUE(Room_Assign(2, 0));
    EXPECT_EQ(Room_Get(2)->width, 800);
    // Assigning needs a room in the target slot, and slot 1 is empty.
    EXPECT_FALSE(Room_Assign(1, 0));
    std::vector<int32_t> idx;
    Room_CollectIndices(idx);
    // Collecting indices passes over the empty slot, so the result has a gap.
    EXPECT_EQ(idx, (std::vector<int32_t>{0, 2, 3}));
}

// An assigned room keeps copies of its source's record and lists: freeing
// the source afterwards (its slot assigned anew), or assigning a room to
// itself, leaves the copy whole.
TEST_F(RoomTest, AssignedRoomsOutliveTheirSource) {
    Built b = BuildRoom();
    ASSERT_TRUE(Load(b));
    // Two rooms are needed: slot 2 receives the copy, and slot 3 later replaces the source in slot
    // 0.
    ASSERT_EQ(Room_Add(), 2);
    ASSERT_EQ(Room_Add(), 3);
    EXPECT_TRUE(Room_Assign(2, 0));
    // From here on, anything slot 2 still shared with the old room 0 would be freed memory.
    EXPECT_TRUE(Room_Assign(0, 3));  // the loaded room is freed
    // Assigning a room to itself must not free the data before it is copied.
    EXPECT_TRUE(Room_Assign(2, 2));
    const CRoom* r = Room_Get(2);
    EXPECT_EQ(r->width, 800);
    ASSERT_NE(r->instanceList, nullptr);
    ASSERT_EQ(r->instanceList->count, 4);
    for (int64_t i = 0; i < r->instanceList->count; ++i) EXPECT_NE(r->instanceList->items[i], nullptr) << i;
}

TEST_F(RoomTest, RoomOrderNavigation) {
    Room_LoadOrder({3, 1, 2});
    EXPECT_EQ(Room_First(), 3);
    EXPECT_EQ(Room_Last(), 2);
    EXPECT_EQ(Room_Previous(1), 3);
    EXPECT_EQ(Room_Previous(2), 1);
    // Nothing comes before the first room, and the call answers with its neighbour in the order,
    // 1. Next on the last room turns back in the same way.
    EXPECT_EQ(Room_Previous(3), 1);
    EXPECT_EQ(Room_Next(3), 1);
    EXPECT_EQ(Room_Next(1), 2);
    EXPECT_EQ(Room_Next(2), 1);
    Room_LoadOrder({4});
    // A lone room has no neighbour on either side, so both directions give -1.
    EXPECT_EQ(Room_Next(4), -1);
    EXPECT_EQ(Room_Previous(4), -1);
    Room_LoadOrder({});
    EXPECT_EQ(Room_First(), -1);
    // From a header: version byte 9 keeps the order at 0x64.
    std::vector<uint8_t> gen(0x80, 0);
    gen[1] = 9;
    // The list is a 4-byte count at 0x64 followed by 4-byte room numbers, low byte first. Setting
    // the low bytes is enough for small values.
    gen[0x64] = 2;
    gen[0x68] = 7;
    gen[0x6C] = 5;
    ASSERT_TRUE(Room_LoadOrderFromHeader(gen.data(), uint32_t(gen.size())));
    EXPECT_EQ(Room_First(), 7);
    EXPECT_EQ(Room_Last(), 5);
    // 127 entries from 0x68 on would take 508 bytes, but the payload ends at 0x80 with space for
    // 6.
    gen[0x64] = 0x7F;  // past the payload
    EXPECT_FALSE(Room_LoadOrderFromHeader(gen.data(), uint32_t(gen.size())));
}

TEST_F(RoomTest, StretchedBackgroundsScaleToTheRoom) {
    struct Case {
        int32_t w, h;
        float xs, ys;
    };
    // The room is 800 by 600, so a 400 by 300 picture gets a scale of 2 both ways. A side of 0
    // keeps scale 1 for that axis and avoids a division by zero.
    const Case cases[] = {{400, 300, 2.0f, 2.0f}, {0, 300, 1.0f, 2.0f}, {400, 0, 2.0f, 1.0f}};
    for (const Case& c : cases) {
        Built b = BuildRoom();
        // Two steps lead to the slot: the room record holds the list's offset, and the list holds
        // the slot's offset after its count.
        uint32_t bg0 = b.img.Get32(b.img.Get32(b.roomRecord + 0x28) + 4);
        b.img.Put32(bg0 + 36, 1);  // stretch
        static int32_t sw, sh;
        sw = c.w;
        sh = c.h;
        // Scales are worked out during loading, so the size hook has to be in place before Load.
        // The lambda can't capture, hence the static sizes.
        g_RoomServices.backgroundSize = [](int32_t index, int32_t* w, int32_t* h) {
            if (index != 4) return false;
            *w = sw;
            *h = sh;
            return true;
        };
        ASSERT_TRUE(Load(b));
        EXPECT_EQ(Room_Get(0)->backgrounds[0]->xscale, c.xs);
        EXPECT_EQ(Room_Get(0)->backgrounds[0]->yscale, c.ys);
        // The room goes before the image it points into, which is destroyed at the end of this
        // pass.
        Room_FreeAll();
    }
}

// Damaged images in bulk: every word of the room's data replaced by values
// that point outside, at the end or nowhere; loading either succeeds or fails
// cleanly (the sanitizers catch any stray read).
TEST_F(RoomTest, EveryWordDamagedLoadsOrFailsCleanly) {
    const Built pristine = BuildRoom();
    // The last value leaves 2 bytes before the end, so a word read there starts inside the image
    // and runs out of it. The value 7 is inside but not on a word boundary.
    const uint32_t values[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0, 7, pristine.img.Size() - 2};
    ConsoleCapture cap;
    int loaded = 0, failed = 0;
    // Steps by whole words and stops before the payload, so the damage falls on strings and
    // records and not on the list of rooms.
    for (uint32_t at = 8; at + 4 <= pristine.payload; at += 4) {
        for (uint32_t v : values) {
            Built b = pristine;
            b.img.Put32(at, v);
            if (Load(b)) {
                ++loaded;
                // A bad value can pass the loader and do harm later, so a room that loads is also
                // copied and started. The inner scope destroys this copy before its template is
                // freed.
                CRoom cur;
                cur.CopyFrom(Room_Get(0), false, true);
                CLayerManager::StartRoomLayers(&cur);
            } else {
                ++failed;
                EXPECT_EQ(Room_Count(), 0);
            }
            // Runs after success and failure alike, so no room or instance id carries over into
            // the next trial.
            Room_FreeAll();
            InstanceMap_Clear();
        }
    }
    // Then a few words at once, at repeatable pseudo-random places.
    uint32_t seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 400; ++round) {
        Built b = pristine;
        for (int k = 0; k < 3; ++k) {
            // The shift drops the low bits, which repeat quickly in this kind of generator. The
            // remainder picks a word, and times 4 plus 8 gives an aligned offset below the
            // payload.
            uint32_t at = 8 + (next() >> 8) % ((pristine.payload - 8) / 4) * 4;
            // Some values fall inside the image or up to 63 bytes past its end, where offsets look
            // believable; the others may be any 32-bit number.
            uint32_t v = (next() & 1) ? next() % (pristine.img.Size() + 64) : next();
            b.img.Put32(at, v);
        }
        if (Load(b)) {
            CRoom cur;
            cur.CopyFrom(Room_Get(0), false, true);
            CLayerManager::StartRoomLayers(&cur);
        }
        Room_FreeAll();
        InstanceMap_Clear();
    }
    // Both outcomes must occur in the single-word trials. If all loads failed, the start of a
    // damaged room would go untested, and if none did, the damage would not be noticed.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}
