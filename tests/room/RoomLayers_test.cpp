// The layer manager: depth order, element order, instances on dynamic
// layers, merging, removal, the layer save form and the animation step.
#include "RoomTestUtil.h"
#include "core/MemoryManager.h"
#include "core/Error_Raise.h"
#include "core/IBuffer.h"
#include "instance/Instance_Services.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

using namespace roomtest;
using namespace CLayerManager;

namespace {

// Checks a room's layer system by building small rooms in memory and comparing list order, counts
// and lookup maps with expected values. A room links its layers in a list and a layer links its
// elements in another; the helpers flatten these lists into ids, and CheckInvariants walks them
// against the room's maps. Later tests send layers through the save form, step their animation,
// run the clean-up pass and turn room templates into running rooms. Several tests set global
// hooks, counters or room pointers before the call they examine, so the order of set-up, call and
// reset matters.
std::vector<int32_t> LayerIds(CRoom* r) {
    std::vector<int32_t> out;
    for (CLayer* l = r->layersFirst; l; l = l->m_flink) out.push_back(l->m_id);
    return out;
}

// Element order by a short code: instance elements by instance id, other
// kinds by -kind.
std::vector<int32_t> Order(CLayer* l) {
    // The code for a non-instance element is -id - 1000, so element id 3 becomes -1003. It tells
    // two sprites on one layer apart and stays clear of instance ids, which are positive.
    std::vector<int32_t> out;
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
        out.push_back(e->m_type == LAYER_ELEMENT_INSTANCE ? static_cast<CLayerInstanceElement*>(e)->m_instanceID
                                                          : -e->m_id - 1000);
    return out;
}

// Every element in the maps, counts right, invariant 2 holds.
void CheckInvariants(CRoom* r) {
    // Walks both levels of lists and compares them with the stored counts and maps, so a caller
    // can run it after a change to catch a half-done update.
    int32_t layers = 0;
    // Starting at the lowest int lets a first layer of any depth pass the comparison below.
    int32_t prevDepth = INT32_MIN;
    for (CLayer* l = r->layersFirst; l; l = l->m_flink) {
        ++layers;
        EXPECT_LE(prevDepth, l->m_depth);
        prevDepth = l->m_depth;
        EXPECT_EQ(GetLayerFromID(r, l->m_id), l);
        int32_t n = 0, phase = 0;
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
            ++n;
            EXPECT_EQ(e->m_layer, l);
            // FindValue gives the address of the map's slot, or null when the id is missing. The
            // ASSERT leaves this helper before the slot is read, though the calling test carries
            // on.
            CLayerElementBase** m = r->elementMap.FindValue(e->m_id);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(*m, e);
            // The cast to an instance element is valid for that type alone. An instance element
            // not yet linked to an instance also gives null here and is then ranked with the other
            // kinds.
            CInstance* i = e->m_type == LAYER_ELEMENT_INSTANCE ? static_cast<CLayerInstanceElement*>(e)->m_pInstance
                                                               : nullptr;
            // Ranks are 0 for active instances, 1 for other elements and 2 for deactivated
            // instances, and they may not fall along the list. Ranks 0, 0, 1, 2 pass, while 1
            // followed by 0 means an active instance sits behind a sprite.
            int p = (i && !(i->m_Instflags & INSTFLAG_DEACTIVATED)) ? 0 : (i ? 2 : 1);
            EXPECT_LE(phase, p) << "element order broken on layer " << l->m_id;
            phase = p;
            if (i) {
                // The instance side must agree with the element side: flag set and layer id
                // matching, or a later removal would look on the wrong layer.
                EXPECT_TRUE(i->m_Instflags & INSTFLAG_ON_LAYER);
                EXPECT_EQ(i->layer, l->m_id);
            }
        }
        EXPECT_EQ(n, l->m_elementCount);
    }
    EXPECT_EQ(layers, r->layerCount);
}

// Adds a shortcut for placing an instance by depth alone, on top of the set-up RoomTest gives.
class LayerTest : public RoomTest {
protected:
    CInstance* Make(CRoom& r, float depth) {
        // The cast drops the fraction towards zero, so a depth of -0.5 is placed at 0 and not at
        // -1.
        CInstance* i = r.AddInstanceAtDepth(int32_t(depth), 0, 0, 0);
        return i;
    }
};

}  // namespace

// Layers are listed from the smallest depth to the largest. Where a moved layer lands among equals
// depends on the direction it came from, which the steps below pin down one move at a time.
TEST_F(LayerTest, EqualDepthsKeepCreationOrderAndDepthChanges) {
    CRoom r;
    CLayer* a = AddLayer(&r, 100, "A");
    CLayer* b = AddLayer(&r, 100, "B");
    CLayer* c = AddLayer(&r, 50, "C");
    CLayer* d = AddLayer(&r, 200, "D");
    // C at 50 goes to the front although it was added third. A and B tie at 100 and keep the order
    // of their creation, and D at 200 comes last.
    EXPECT_EQ(LayerIds(&r), (std::vector<int32_t>{c->m_id, a->m_id, b->m_id, d->m_id}));
    // The lookup by name ignores case: "b" finds the layer named "B".
    EXPECT_EQ(GetLayerFromName(&r, "b"), b);
    // With two layers at depth 100 the lookup returns the first in the list.
    EXPECT_EQ(GetLayerAtDepth(&r, 100, false), a);
    // Deeper, equal to others: goes after all of them.
    SetLayerDepth(&r, c, 100, false);
    EXPECT_EQ(LayerIds(&r), (std::vector<int32_t>{a->m_id, b->m_id, c->m_id, d->m_id}));
    // Shallower, equal to others: goes before all of them.
    SetLayerDepth(&r, d, 100, false);
    EXPECT_EQ(LayerIds(&r), (std::vector<int32_t>{d->m_id, a->m_id, b->m_id, c->m_id}));
    // Setting the depth a layer already has must not count as a move. D stays ahead of its equals
    // and is not put behind them.
    SetLayerDepth(&r, d, 100, false);  // unchanged
    EXPECT_EQ(LayerIds(&r), (std::vector<int32_t>{d->m_id, a->m_id, b->m_id, c->m_id}));
    // Moves past both ends of the list must also update the room's first and last pointers.
    SetLayerDepth(&r, a, 1000, false);
    EXPECT_EQ(r.layersLast, a);
    SetLayerDepth(&r, b, -5, false);
    EXPECT_EQ(r.layersFirst, b);
    CheckInvariants(&r);
}

// New instances and new sprites each go to the front of their own group, so within a group the
// newest element comes first.
TEST_F(LayerTest, ElementOrderInvariant) {
    CRoom r;
    CLayer* l = AddLayer(&r, 0, "L");
    CInstance* i1 = r.AddInstanceOnLayer(l, 0, 0, 0);
    auto* s1 = NewSpriteElement();
    int32_t s1id = AddNewElement(&r, l, s1, true);
    CInstance* i2 = r.AddInstanceOnLayer(l, 0, 0, 0);
    auto* s2 = NewSpriteElement();
    int32_t s2id = AddNewElement(&r, l, s2, true);
    // A new sprite comes after the active instances and before older sprites.
    EXPECT_EQ(Order(l), (std::vector<int32_t>{i2->i_id, i1->i_id, -s2id - 1000, -s1id - 1000}));
    CheckInvariants(&r);
    // Deactivation moves the element to the end at the list update.
    i2->m_Instflags |= INSTFLAG_DEACTIVATED;
    // Up to this call just the flag has changed. The update moves the instance to the deactivated
    // list and its layer element behind the sprites.
    r.ApplyActivationChanges();
    EXPECT_EQ(r.deactivatedList.first, i2);
    EXPECT_EQ(Order(l), (std::vector<int32_t>{i1->i_id, -s2id - 1000, -s1id - 1000, i2->i_id}));
    CheckInvariants(&r);
    i2->m_Instflags &= ~INSTFLAG_DEACTIVATED;
    r.ApplyActivationChanges();
    // Reactivation treats the two lists differently: the instance is appended to the room's active
    // list, while its element returns to the front of the layer.
    EXPECT_EQ(r.activeList.last, i2);
    EXPECT_EQ(Order(l).front(), i2->i_id);
    // Adding the same instance again changes nothing; an element that still
    // points at an instance is reported.
    AddInstanceToLayer(&r, l, i1);
    // The four elements are two instances and two sprites; a duplicate for i1 would make five.
    EXPECT_EQ(l->m_elementCount, 4);
    ConsoleCapture cap;
    // Clearing the flag by hand makes the instance claim to be off-layer while its element still
    // exists. That mismatch is what leads to the console message.
    i1->m_Instflags &= ~INSTFLAG_ON_LAYER;
    AddInstanceToLayer(&r, l, i1);
    EXPECT_EQ(cap.text, "Attempting to add instance " + std::to_string(i1->i_id) + " multiple times to a layer\n");
    // The flag goes back on before the removal below. Left clear, the check that removal clears it
    // would pass without proving anything.
    i1->m_Instflags |= INSTFLAG_ON_LAYER;
    // Removing an element without destroying its instance leaves it off-layer.
    CLayerElementBase* e1 = *r.instanceElementMap.FindValue(i1->i_id);
    // Removal clears the flag on the instance and sets its layer to -1, so the instance survives
    // with no link to the element that went away.
    RemoveElement(&r, e1->m_id, true, false);
    EXPECT_FALSE(i1->m_Instflags & INSTFLAG_ON_LAYER);
    EXPECT_EQ(i1->layer, -1);
    EXPECT_EQ(GetElementFromID(&r, e1->m_id, nullptr), nullptr);
    CheckInvariants(&r);
}

// Instances created by depth get a dynamic layer, which is managed for them. A small depth change
// moves the layer, a larger one moves the instance, and equal depths share one layer.
TEST_F(LayerTest, DynamicLayersFollowInstances) {
    CRoom r;
    // Make turns -0.5 into 0, which is why the layer is expected at depth 0.
    CInstance* i = Make(r, -0.5f);
    CLayer* l0 = GetLayerFromID(&r, i->layer);
    ASSERT_NE(l0, nullptr);
    EXPECT_TRUE(l0->m_dynamic);
    EXPECT_EQ(l0->m_depth, 0);
    // Less than 20 away: the layer follows its only instance.
    i->i_depth = 15;
    UpdateInstanceDepth(&r, i);
    EXPECT_EQ(GetLayerFromID(&r, i->layer), l0);
    EXPECT_EQ(l0->m_depth, 15);
    // 20 or more: the instance moves and the emptied layer goes.
    int32_t oldId = l0->m_id;
    // The change is now 40 - 15 = 25. The instance gets a layer at 40 and the old one, left empty,
    // is removed, which keeps the layer count at 1.
    i->i_depth = 40;
    UpdateInstanceDepth(&r, i);
    EXPECT_EQ(GetLayerFromID(&r, oldId), nullptr);
    CLayer* l1 = GetLayerFromID(&r, i->layer);
    ASSERT_NE(l1, nullptr);
    EXPECT_EQ(l1->m_depth, 40);
    EXPECT_EQ(r.layerCount, 1);
    // Two instances at one depth share the dynamic layer.
    CInstance* j = Make(r, 40);
    EXPECT_EQ(j->layer, l1->m_id);
    // Merge: a dynamic layer moved onto another dynamic layer's depth joins it.
    CInstance* k = Make(r, 30);
    CLayer* lk = GetLayerFromID(&r, k->layer);
    SetLayerDepth(&r, lk, 40, true);
    EXPECT_EQ(GetLayerFromID(&r, lk->m_id == l1->m_id ? -99 : k->layer), l1);
    EXPECT_EQ(k->layer, l1->m_id);
    // The surviving layer holds i, j and k. The layer that was moved is gone, so the room is back
    // to one layer.
    EXPECT_EQ(l1->m_elementCount, 3);
    EXPECT_EQ(r.layerCount, 1);
    CheckInvariants(&r);
}

// Removing a layer passes its instances to the destroy hook and must leave no entry for its
// elements in either map.
TEST_F(LayerTest, RemovingALayerDestroysItsInstances) {
    CRoom r;
    // The hook is a plain function pointer, so its lambda can't capture and the record has to be
    // static. Clearing it first lets the test run more than once in a process.
    static std::vector<int32_t> destroyed;
    destroyed.clear();
    // This hook records the id and leaves the instance alone, so the flag on a can still be read
    // after the layer is gone.
    g_LayerServices.destroyInstance = [](CInstance* i) { destroyed.push_back(i->i_id); };
    CLayer* l = AddLayer(&r, 10, "L");
    CInstance* a = r.AddInstanceOnLayer(l, 0, 0, 0);
    CInstance* b = r.AddInstanceOnLayer(l, 0, 0, 0);
    RemoveLayer(&r, l->m_id);
    g_LayerServices.destroyInstance = nullptr;
    // The order follows the element list from its front, where the newest instance stands: b
    // before a.
    EXPECT_EQ(destroyed, (std::vector<int32_t>{b->i_id, a->i_id}));
    EXPECT_EQ(r.layerCount, 0);
    EXPECT_FALSE(a->m_Instflags & INSTFLAG_ON_LAYER);
    EXPECT_EQ(r.instanceElementMap.Count(), 0);
    EXPECT_EQ(r.elementMap.Count(), 0);
}

TEST_F(LayerTest, PoolsGrowByDoubling) {
    // Take every free layer, then one more: the pool refills with the
    // current grow count, which then doubles.
    LayerPoolStats s = Layer_PoolStats(0);
    std::vector<CLayer*> taken;
    int32_t freeNow = s.freeCount;
    // The bound was read before the loop because taking a layer lowers the live count. Comparing
    // with the live count would end the loop about halfway.
    for (int32_t i = 0; i < freeNow; ++i) taken.push_back(NewLayer());
    EXPECT_EQ(Layer_PoolStats(0).freeCount, 0);
    int32_t grow = Layer_PoolStats(0).growCount;
    taken.push_back(NewLayer());
    // The refill adds as many layers as the old grow count and the pending request takes one of
    // them. With a grow count of 32, 31 stay free and the next refill would bring 64.
    EXPECT_EQ(Layer_PoolStats(0).freeCount, grow - 1);
    EXPECT_EQ(Layer_PoolStats(0).growCount, grow * 2);
    // Hands the records back, as the pool is shared by the whole process and outlives this test.
    for (CLayer* l : taken) FreeLayerRecord(l);
}

// Builds one layer with four kinds of element, plus an unnamed layer. They are written and read
// back, then written again to compare bytes, and last the room is copied directly to contrast a
// copy with a restore.
TEST_F(LayerTest, SaveFormRoundTrips) {
    CRoom r;
    CLayer* l = AddLayer(&r, 25, "Stuff");
    l->m_xoffset = 3.5f;
    l->m_vspeed = -1.25f;
    l->m_visible = false;
    l->m_shaderID = 4;
    RValue v;
    RValue_InitReal(&v, 12);
    l->SetBeginScript(&v);
    auto* bg = NewBackgroundElement();
    // The record is constructed in place in memory from the runtime's allocator, so fields not set
    // below keep the defaults of its constructor.
    bg->m_pBackground = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
    bg->m_pBackground->index = 9;
    bg->m_pBackground->alpha = 0.5f;
    bg->m_pBackground->speedType = 1;
    AddNewElement(&r, l, bg, false);
    auto* tm = NewTilemapElement();
    tm->m_backgroundIndex = 2;
    tm->m_mapWidth = 3;
    tm->m_mapHeight = 2;
    // Room for 3 x 2 = 6 cells of 4 bytes. The ownership flag below marks the array as the
    // element's own, unlike cells that lie inside a loaded game file.
    tm->m_pTiles = static_cast<uint32_t*>(KN_CALLOC(6 * 4));
    tm->m_ownsTiles = true;
    // Distinct values per cell show a shift or swap on reading: cell 5 must come back as
    // 0x10000005.
    for (int i = 0; i < 6; ++i) tm->m_pTiles[i] = 0x10000000u + uint32_t(i);
    tm->m_tiledataMask = 0x7FF;
    tm->m_pName = l->m_pName;  // tilemaps carry their layer's name
    AddNewElement(&r, l, tm, false);
    auto* sp = NewSpriteElement();
    sp->m_spriteIndex = 7;
    sp->m_x = 100;
    sp->m_imageBlend = 0xFF00FF00;
    // A frame other than 0 is set on purpose, so that reading 0 back shows the frame is left out
    // of the save form.
    sp->m_imageIndex = 2;
    AddNewElement(&r, l, sp, false);
    auto* tl = NewTileElement();
    tl->m_visible = true;
    tl->m_index = 5;
    tl->m_xo = 16;
    tl->m_w = 32;
    AddNewElement(&r, l, tl, false);
    CLayer* unnamed = AddLayer(&r, 30, nullptr);
    (void)unnamed;

    // The buffer starts at 64 bytes and grows, so the size of the layers doesn't have to be known
    // beforehand.
    IBuffer out(64, BUFFER_GROW, 1);
    for (CLayer* x = r.layersFirst; x; x = x->m_flink) SerialiseLayer(x, &out);
    const int32_t used = out.m_usedSize;

    CRoom back;
    out.Seek(0, 0);
    // The two layers were written back to back with no count before them. Restore is therefore
    // called once per layer, and the second call goes on where the first stopped reading.
    RestoreRoomLayers(&back, &out);
    RestoreRoomLayers(&back, &out);
    ASSERT_EQ(back.layerCount, 2);
    CLayer* rl = GetLayerFromID(&back, l->m_id);
    ASSERT_NE(rl, nullptr);
    EXPECT_STREQ(rl->m_pName, "Stuff");
    EXPECT_EQ(rl->m_depth, 25);
    EXPECT_EQ(rl->m_xoffset, 3.5f);
    EXPECT_EQ(rl->m_vspeed, -1.25f);
    EXPECT_FALSE(rl->m_visible);
    EXPECT_EQ(rl->m_shaderID, 4);
    EXPECT_EQ(rl->m_beginScript.val, 12.0);
    // The unnamed layer is last because its depth of 30 is larger than 25. A missing name comes
    // back as the one-character text 0x04, not as null.
    EXPECT_STREQ(back.layersLast->m_pName, "\x04");
    EXPECT_EQ(rl->m_elementCount, 4);
    CLayerTilemapElement* rtm = nullptr;
    CLayerSpriteElement* rsp = nullptr;
    // The elements are found by type, so these checks don't depend on the order in which restore
    // links them.
    for (CLayerElementBase* e = rl->m_elementsFirst; e; e = e->m_flink) {
        if (e->m_type == LAYER_ELEMENT_TILEMAP) rtm = static_cast<CLayerTilemapElement*>(e);
        if (e->m_type == LAYER_ELEMENT_SPRITE) rsp = static_cast<CLayerSpriteElement*>(e);
    }
    ASSERT_NE(rtm, nullptr);
    EXPECT_EQ(rtm->m_pTiles[5], 0x10000005u);
    EXPECT_EQ(rtm->m_tiledataMask, 0x7FFu);  // a restore keeps the saved mask
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->m_imageBlend, 0xFF00FF00u);
    EXPECT_EQ(rsp->m_imageIndex, 0.0f);  // not saved
    // Written again, the form is byte for byte the same.
    IBuffer again(64, BUFFER_GROW, 1);
    // Equal bytes also require the restored layers and elements to be in their former order, since
    // writing follows the lists.
    for (CLayer* x = back.layersFirst; x; x = x->m_flink) {
        // The unnamed layer now carries the 0x04 name, which writes the same text.
        SerialiseLayer(x, &again);
    }
    // An ASSERT, so the byte comparison below can't run past a shorter buffer.
    ASSERT_EQ(again.m_usedSize, used);
    EXPECT_EQ(std::memcmp(again.m_data, out.m_data, size_t(used)), 0);

    // A copy gets fresh tile masks and no dynamic flags.
    CRoom copy;
    // The source mask is 0x7FF here. The copy resets it to 0x7FFFFFFF, whereas the restore above
    // kept the saved value.
    copy.CopyFrom(&r, false, false);
    CLayer* cl = GetLayerFromID(&copy, l->m_id);
    ASSERT_NE(cl, nullptr);
    for (CLayerElementBase* e = cl->m_elementsFirst; e; e = e->m_flink)
        if (e->m_type == LAYER_ELEMENT_TILEMAP) {
            EXPECT_EQ(static_cast<CLayerTilemapElement*>(e)->m_tiledataMask, 0x7FFFFFFFu);
        }
    CheckInvariants(&copy);
}

// Cuts the save form off inside the tile data. The layer read so far must remain in the room, and
// reading must end at the cut.
TEST_F(LayerTest, TruncatedSaveFormStopsCleanly) {
    CRoom r;
    CLayer* l = AddLayer(&r, 1, "T");
    auto* tm = NewTilemapElement();
    tm->m_mapWidth = 100;
    tm->m_mapHeight = 100;
    // The cells alone take 100 x 100 x 4 = 40000 bytes, so the 200 bytes copied below are certain
    // to end before the map does.
    tm->m_pTiles = static_cast<uint32_t*>(KN_CALLOC(100 * 100 * 4));
    tm->m_ownsTiles = true;
    AddNewElement(&r, l, tm, false);
    IBuffer out(64, BUFFER_GROW, 1);
    SerialiseLayer(l, &out);
    IBuffer cut(64, BUFFER_GROW, 1);
    for (int i = 0; i < 200; ++i) {
        // The buffer's write takes a runtime value and not a raw byte, so the bytes are wrapped
        // one at a time.
        RValue b;
        RValue_InitReal(&b, out.m_data[i]);
        cut.Write(BUFFER_U8, &b);
    }
    cut.Seek(0, 0);
    CRoom back;
    RestoreRoomLayers(&back, &cut);
    EXPECT_EQ(back.layerCount, 1);
}

// One step scrolls the layers by their speeds and advances background frames, wrapping at the
// frame count in both directions.
TEST_F(LayerTest, AnimationStep) {
    CRoom r;
    // Gives every sprite four frames, which makes 4 the amount by which the frame positions below
    // wrap.
    g_InstanceServices.spriteFrameCount = [](int32_t) { return 4; };
    CLayer* l = AddLayer(&r, 0, "A");
    l->m_hspeed = 2;
    auto* bg = NewBackgroundElement();
    bg->m_pBackground = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
    // The image speed keeps its default of 1, so a step gives 3.5 + 1 = 4.5, which wraps to 0.5.
    bg->m_pBackground->imageIndex = 3.5f;
    bg->m_pBackground->speedType = 1;
    AddNewElement(&r, l, bg, false);
    CLayer* m = AddLayer(&r, 1, "B");
    auto* bg2 = NewBackgroundElement();
    bg2->m_pBackground = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
    // With a speed of 0 the step changes nothing but the range: -0.5 + 4 = 3.5. A negative frame
    // is thus corrected even when the animation stands still.
    bg2->m_pBackground->imageIndex = -0.5f;
    bg2->m_pBackground->imageSpeed = 0;
    bg2->m_pBackground->speedType = 1;
    CInstance* i = r.AddInstanceOnLayer(m, 0, 0, 0);
    AddNewElement(&r, m, bg2, false);
    // A layer of instances alone still moves by its speeds.
    CLayer* n = AddLayer(&r, 2, "C");
    n->m_vspeed = 3;
    r.AddInstanceOnLayer(n, 0, 0, 0);
    r.AnimateLayerElements();
    EXPECT_EQ(n->m_yoffset, 3.0f);
    EXPECT_EQ(l->m_xoffset, 2.0f);
    EXPECT_FLOAT_EQ(bg->m_pBackground->imageIndex, 0.5f);
    EXPECT_FLOAT_EQ(bg2->m_pBackground->imageIndex, 3.5f);
    // A deactivated instance element stops the walk of its layer.
    i->m_Instflags |= INSTFLAG_DEACTIVATED;
    bg2->m_pBackground->imageSpeed = 1;
    r.AnimateLayerElements();
    EXPECT_FLOAT_EQ(bg2->m_pBackground->imageIndex, 3.5f);
    i->m_Instflags &= ~INSTFLAG_DEACTIVATED;
    g_InstanceServices.spriteFrameCount = nullptr;
    // Legacy slots scroll by their speeds.
    r.backgrounds[2]->hspeed = 1.5f;
    r.ScrollBackgrounds();
    EXPECT_EQ(r.backgrounds[2]->x, 1.5f);
}

// The pass unlinks flagged instances from the room's list and from the global id map, and brings
// the global counter back to 0.
TEST_F(LayerTest, CleanUpPassRemovesDestroyedInstances) {
    CRoom r;
    CInstance* a = r.AddInstance(0, 0, 0);
    CInstance* b = r.AddInstance(0, 0, 0);
    CInstance* c = r.AddInstance(0, 0, 0);
    EXPECT_EQ(b->i_id, a->i_id + 1);
    b->m_Instflags |= INSTFLAG_DESTROYED;
    // The flag was written directly, so the counter has to be set by hand to match it.
    g_DestroyedInstanceCount = 1;
    r.RemoveDestroyedInstances(false);
    EXPECT_EQ(r.activeList.count, 2);
    EXPECT_EQ(r.activeList.first, a);
    EXPECT_EQ(a->roomNext, c);
    // The id is worked out from a, as b has been removed and must not be read any more.
    EXPECT_EQ(InstanceMap_Find(a->i_id + 1), nullptr);
    EXPECT_EQ(g_DestroyedInstanceCount, 0);
    // An instance deactivated in this stage and destroyed before the list
    // update still leaves the list that holds it.
    c->m_Instflags |= INSTFLAG_DEACTIVATED | INSTFLAG_DESTROYED;
    g_DestroyedInstanceCount = 1;
    r.RemoveDestroyedInstances(false);
    EXPECT_EQ(r.activeList.count, 1);
    EXPECT_EQ(r.activeList.last, a);
    EXPECT_EQ(r.deactivatedList.count, 0);
}

// A span is a start, a length and a stretch flag, and the search takes the time and then the
// sequence length. The result is the index of the key under the play head, or -1 when there is
// none.
TEST(KeyframeSearch, SpansAndTheSequenceEnd) {
    // A stretched key runs until the next one starts or the sequence ends, whatever its own
    // length. Key 1 therefore covers 10 to 20 and includes time 15.
    const KeyframeSpan stretched[] = {{0, 1, true}, {10, 1, true}, {20, 1, true}};
    EXPECT_EQ(Keyframe_GetIndexAtTime(stretched, 3, 15, 30), 1);
    EXPECT_EQ(Keyframe_GetIndexAtTime(stretched, 3, 25, 30), 2);
    EXPECT_EQ(Keyframe_GetIndexAtTime(stretched, 3, 5, 30), 0);
    EXPECT_EQ(Keyframe_GetIndexAtTime(stretched, 3, -1, 30), -1);
    const KeyframeSpan one[] = {{0, 10, false}};
    EXPECT_EQ(Keyframe_GetIndexAtTime(one, 1, 10, 10), 0);   // head at the very end
    EXPECT_EQ(Keyframe_GetIndexAtTime(one, 1, 10, 12), -1);  // past the key, not the end
    // Plain keys end at start plus length, which leaves gaps: time 3 lies after 0 + 2 and before
    // 5, so no key holds it. Time 9.5 falls in the one unit from 9 to 10.
    const KeyframeSpan gaps[] = {{0, 2, false}, {5, 2, false}, {9, 1, false}, {20, 5, false}};
    EXPECT_EQ(Keyframe_GetIndexAtTime(gaps, 4, 3, 25), -1);
    EXPECT_EQ(Keyframe_GetIndexAtTime(gaps, 4, 6, 25), 1);
    EXPECT_EQ(Keyframe_GetIndexAtTime(gaps, 4, 9.5f, 25), 2);
    EXPECT_EQ(Keyframe_GetIndexAtTime(gaps, 4, 24, 25), 3);
    EXPECT_EQ(Keyframe_GetIndexAtTime(nullptr, 0, 0, 0), -1);
}

// Layer calls work on the room named by a global index and fall back to the current room when the
// index names none.
TEST_F(LayerTest, TargetRoomAndLookups) {
    CRoom cur;
    g_CurrentRoom = &cur;
    Room_InstallServices();
    // The added room is held by the room list and has an index, while cur is reached through the
    // current-room pointer alone.
    int32_t added = Room_Add();
    CLayer* a = AddLayer(Room_Get(added), 5, "Front");
    auto* s = NewSpriteElement();
    s->m_pName = "tree";
    int32_t sid = AddNewElement(Room_Get(added), a, s, false);
    g_LayerTargetRoom = -1;
    EXPECT_EQ(GetTargetRoom(), &cur);
    g_LayerTargetRoom = added;
    EXPECT_EQ(GetTargetRoom(), Room_Get(added));
    g_LayerTargetRoom = 99;  // names no room
    EXPECT_EQ(GetTargetRoom(), &cur);
    g_LayerTargetRoom = -1;
    CRoom* t = Room_Get(added);
    EXPECT_EQ(GetNthLayer(t, 0), a);
    // The room has a single layer, so position 1 is past the end and gives null.
    EXPECT_EQ(GetNthLayer(t, 1), nullptr);
    EXPECT_EQ(GetLayerDepth(t, a->m_id), 5);
    // An id that matches no layer gives -1.
    EXPECT_EQ(GetLayerDepth(t, 12345), -1);
    // Element names are also matched without regard to case; null is passed for the layer.
    EXPECT_EQ(GetElementByName(t, nullptr, "TREE"), s);
    EXPECT_EQ(GetLastElementOfKind(a, LAYER_ELEMENT_SPRITE), s);
    EXPECT_EQ(GetLayerElementByID(a, sid), s);
    // The pointer names a local room, so it is cleared before that room goes out of scope.
    g_CurrentRoom = nullptr;
}

// A running room is built from its template, or taken from a copy kept earlier. In both cases the
// caller ends up owning the room.
TEST_F(LayerTest, RunningRoomsFromTemplatesAndKeptCopies) {
    int32_t idx = Room_Add();
    CRoom* t = Room_Get(idx);
    t->AddRecordInstance(-1, 0, 0);  // skipped at room start
    // The position is cut to whole numbers when recorded, so x becomes 12. The record before this
    // one has object -1 and yields no instance.
    int32_t id = t->AddRecordInstance(0, 12.9f, 4);
    CLayer* l = AddLayer(t, 3, "Main");
    (void)l;
    // Starts as true so that the false expected below proves the call wrote it.
    bool kept = true;
    CRoom* run = Room_MakeRunning(idx, &kept);
    ASSERT_NE(run, nullptr);
    EXPECT_FALSE(kept);
    ASSERT_EQ(run->createdIds.count, 1);
    EXPECT_EQ(run->createdIds.data[0], id);
    CInstance* i = InstanceMap_Find(id);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->i_x, 12.0f);
    // No instance element names it: it goes to a dynamic layer at its depth.
    CLayer* on = GetLayerFromID(run, i->layer);
    ASSERT_NE(on, nullptr);
    EXPECT_TRUE(on->m_dynamic);
    EXPECT_EQ(Room_MakeRunning(77, nullptr), nullptr);
    // A kept copy is handed back as it is.
    Room_SetPersistentCopy(idx, run);
    CRoom* again = Room_MakeRunning(idx, &kept);
    EXPECT_TRUE(kept);
    EXPECT_EQ(again, run);
    EXPECT_EQ(Room_GetPersistentCopy(idx), nullptr);
    // The caller tears the room down before deleting it, after which the id map no longer finds
    // its instance.
    run->Teardown();
    delete run;
    EXPECT_EQ(InstanceMap_Find(id), nullptr);
}

// Follows five instances through a clean-up pass and the room end, recording the events they get,
// then measures when mass removal rebuilds the collision index.
TEST_F(LayerTest, RoomEndAndPendingDestruction) {
    static std::vector<std::pair<int32_t, int32_t>> events;
    static int rebuilds;
    events.clear();
    rebuilds = 0;
    g_RoomServices.performEvent = [](CInstance* i, int32_t type, int32_t) { events.push_back({i->i_id, type}); };
    g_RoomServices.collisionRebuildTree = [](int32_t mode) {
        if (mode == 0) ++rebuilds;
    };
    // Destruction that waits for rollback is compared with this frame: 12 lies after 10 and is
    // held back, 3 lies before it and is carried out.
    g_RoomServices.confirmedFrame = [] { return int64_t(10); };
    {
        CRoom r;
        CInstance* plain = r.AddInstance(0, 0, 0);
        CInstance* keep = r.AddInstance(0, 0, 0);
        keep->m_Instflags |= INSTFLAG_PERSISTENT;
        CInstance* gone = r.AddInstance(0, 0, 0);
        gone->m_Instflags |= INSTFLAG_DESTROYED;
        // A rollback destruction past the confirmed frame waits.
        CInstance* late = r.AddInstance(0, 0, 0);
        late->m_Instflags |= INSTFLAG_DESTROY_PENDING;
        late->destroyFrame = 12;
        CInstance* due = r.AddInstance(0, 0, 0);
        due->m_Instflags |= INSTFLAG_DESTROY_PENDING;
        due->destroyFrame = 3;
        // The ids are copied now because the instances they belong to are removed before the
        // events are compared.
        const int32_t dueId = due->i_id, plainId = plain->i_id, lateId = late->i_id;
        // Two instances wait and one is already destroyed; the counters have to match the flags
        // set by hand above.
        g_PendingDestroyCount = 2;
        g_DestroyedInstanceCount = 1;
        r.RemoveDestroyedInstances(false);
        EXPECT_EQ(g_PendingDestroyCount, 1);
        EXPECT_EQ(r.activeList.count, 3);  // plain, keep, late
        EXPECT_EQ(InstanceMap_Find(late->i_id), late);
        // Just the due instance gets an event in this pass. The one flagged as destroyed
        // beforehand is removed without one.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], std::make_pair(dueId, 12));
        events.clear();
        // The persistent instance gets no event at room end, but the one still waiting for its
        // frame does.
        r.Teardown();
        // Room end in a version-2 game: one CleanUp for the ordinary instance.
        EXPECT_EQ(events, (std::vector<std::pair<int32_t, int32_t>>{{plainId, 12}, {lateId, 12}}));
    }
    g_PendingDestroyCount = 0;
    // Many destroyed at once rebuild the spatial index once.
    {
        CRoom r;
        // With 251 instances the rebuild runs; the block below repeats this with 250 and the count
        // stays at 1. The rebuild thus needs more than 250.
        for (int i = 0; i < 251; ++i) r.AddInstance(0, 0, 0)->m_Instflags |= INSTFLAG_DESTROYED;
        g_DestroyedInstanceCount = 251;
        r.RemoveDestroyedInstances(false);
        EXPECT_EQ(rebuilds, 1);
        EXPECT_EQ(r.activeList.count, 0);
        for (int i = 0; i < 250; ++i) r.AddInstance(0, 0, 0)->m_Instflags |= INSTFLAG_DESTROYED;
        g_DestroyedInstanceCount = 250;
        r.RemoveDestroyedInstances(false);
        EXPECT_EQ(rebuilds, 1);
    }
}

TEST_F(LayerTest, SpriteElementsAdvanceByPlaybackSpeed) {
    int32_t idx = Sprite_AddEmpty();
    CSprite* sp = Sprite_Data(idx);
    ASSERT_NE(sp, nullptr);
    sp->m_frameCount = 4;
    // Speed type 0 counts frames per second: 15 divided by 60 steps a second is 0.25 of a frame
    // per step.
    sp->m_playbackSpeed = 15;
    sp->m_speedType = 0;
    g_InstanceServices.spriteFrameCount = [](int32_t s) { return Sprite_Data(s) ? Sprite_Data(s)->m_frameCount : 0; };
    // The frame rate comes from a hook, which fixes the divisor for this test.
    g_LayerServices.fps = [] { return 60.0; };
    CRoom r;
    CLayer* l = AddLayer(&r, 0, "S");
    auto* e = NewSpriteElement();
    e->m_spriteIndex = idx;
    AddNewElement(&r, l, e, false);
    r.AnimateLayerElements();
    EXPECT_FLOAT_EQ(e->m_imageIndex, 0.25f);
    // Speed type 1 counts frames per step and leaves the frame rate out, so 3.5 + 1 = 4.5 wraps to
    // 0.5 with four frames.
    sp->m_speedType = 1;
    sp->m_playbackSpeed = 1;
    e->m_imageIndex = 3.5f;
    r.AnimateLayerElements();
    EXPECT_FLOAT_EQ(e->m_imageIndex, 0.5f);  // wrapped once past the last frame
    // Without layers in use (an old game) nothing moves.
    g_RoomLayersInUse = false;
    r.AnimateLayerElements();
    EXPECT_FLOAT_EQ(e->m_imageIndex, 0.5f);
    // The hooks are cleared before the sprite is deleted, so nothing reaches it through them
    // afterwards.
    g_LayerServices.fps = nullptr;
    g_InstanceServices.spriteFrameCount = nullptr;
    Sprite_Delete(idx);
}

TEST_F(LayerTest, LayerScriptsTakeNumbersAndMethodsOnly) {
    // Static because the report handler is a plain function pointer and its lambda can't capture a
    // local string.
    static std::string raised;
    raised.clear();
    ErrorReportHandler saved = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) { raised = m; });
    // With a null room the layer is created but linked nowhere, so the test has to give the record
    // back itself at the end.
    CLayer* l = AddLayer(nullptr, 0, "L");
    RValue n;
    RValue_InitReal(&n, 4);
    l->SetBeginScript(&n);
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(l->m_beginScript.val, 4.0);
    RValue s;
    RValue_InitString(&s, "scr");
    l->SetEndScript(&s);  // the handler returns: the value is stored, as with suppressed errors
    // The message starts with the name of the script function, which tells the begin and end
    // setters apart.
    EXPECT_EQ(raised, "layer_script_end :: invalid script reference");
    // The string value holds a reference of its own, which the test has to release.
    RValue_Release(&s);
    Error_SetReportHandler(saved);
    FreeLayerRecord(l);
}
