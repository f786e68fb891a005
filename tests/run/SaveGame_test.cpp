// Saved games: the instance save form byte for byte, the room form, and the
// whole stream through save, change and load; damaged saves are refused
// with the game left as it was.
#include <cstdlib>
#include <cstring>

#include "RunTestUtil.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/IBuffer.h"
#include "core/ObjectBase.h"
#include "graphics/Camera.h"
#include "instance/Instance.h"
#include "sprite/Instance_Save.h"
#include "linux/Support_FileM.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Run_Main.h"
#include "game/Run_SaveGame.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"
#include "run/Run_Save.h"
#include "run/Run_Loop.h"

namespace {

const char* kSaveSource = R"(
.code ev_create
    push.s "create;"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_setg script
    push.i.e 7
    conv.i.v
    pop.v.v global.coins
.end
.code knl_Script_bumpg script
    push.i.e 99
    conv.i.v
    pop.v.v global.coins
.end
.code knl_Script_showg script
    push.v global.coins
    call.i $PRINT 1
    popz.v
.end
)";

const char* kSaveManifest = R"(
game Saves
gameid 31
source game.asm
object obj_p
  event 0 0 ev_create
end
)";

std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

void FreeInstances(CRoom* r) {
    if (!r) return;
    for (RoomInstanceList* l : {&r->activeList, &r->deactivatedList})
        while (CInstance* i = l->first) {
            l->Unlink(i);
            if (InstanceMap_Find(i->i_id) == i) InstanceMap_Remove(i->i_id);
            // Out of the collector's sets first: later tests' collections
            // must not visit it.
            GC_RemoveRoot(i);
            GC_ForgetRemembered(i);
            delete i;
        }
}
void FreeRoom(CRoom* r) {
    FreeInstances(r);
    delete r;
}

class SaveGame : public GameFileTest {
protected:
    void SetUp() override {
        GameFileTest::SetUp();
        Variable_BuiltIn_Init();
        ASSERT_TRUE(Load(Write(kSaveManifest, {{"game.asm", kSaveSource}}))) << out.text;
        ASSERT_TRUE(Script_Prepare());
        Run_InitRunState();
        Run_InstallLoopHooks();
        Room_Add();
        Room_Add();
        g_PendingRoom = -1;
        out.text.clear();
    }
    void TearDown() override {
        Command_ClearQueuedLoad();
        for (int32_t k = 0; k < Room_Count(); ++k) {
            FreeInstances(Room_GetPersistentCopy(k));
            Room_SetPersistentCopy(k, nullptr);
        }
        FreeRoom(g_CurrentRoom);
        g_CurrentRoom = nullptr;
        Room_FreeAll();
        RunLoop_FreeRunState();
        GameFileTest::TearDown();
        Variable_Free();
    }
    std::string RunScript(const char* name) {
        out.text.clear();
        RValue r;
        RValue_InitUndefined(&r);
        VM_Execute(Script_Get(Script_Find(name) - 100000)->GetCode(), nullptr, nullptr, &r, nullptr, 0, nullptr);
        RValue_Release(&r);
        return out.text;
    }
    CRoom* MakeCurrent(int32_t index) {
        CRoom* room = new CRoom();
        g_CurrentRoom = room;
        g_CurrentRoomIndex = index;
        return room;
    }
    CInstance* AddInstance(CRoom* room, int32_t id, float x) {
        CInstance* i = Instance_Create(x, 0, id, 0, true);
        InstanceMap_Insert(i);
        room->activeList.Append(i);
        return i;
    }
};

TEST_F(SaveGame, InstanceSaveFormBytes) {
    CInstance* i = Instance_Create(0, 0, 0, 0, false);
    i->i_id = 100007;
    i->m_Instflags = INSTFLAG_VISIBLE | INSTFLAG_PERSISTENT;
    i->i_spriteindex = 3;
    i->i_x = 1.5f;
    i->i_y = -2;
    i->i_maskindex = -1;
    i->i_depth = 10;
    i->i_bbox[0] = 1;
    i->i_bbox[1] = 2;
    i->i_bbox[2] = 3;
    i->i_bbox[3] = 4;
    for (int k = 0; k < kInstanceAlarmCount; ++k) i->i_timer[k] = -1;
    i->i_timer[2] = 5;
    i->layer = 7;
    IBuffer b(64, BUFFER_GROW, 1);
    Instance_Serialise(i, &b);
    // Element k of the fixed part at 4k; the box is left, right, top,
    // bottom; no path state (element 43 is 0), the layer, no variables.
    const std::string want =
        "a7860100" "50000000" "00000000" "03000000"  // id, flags, object, sprite
        "00000000" "0000803f" "0000803f" "0000803f"  // image index, speed, x and y scale
        "00000000" "0000803f" "ffffff00" "ffffffff"  // angle, alpha, blend, mask
        "00002041" "0000c03f" "000000c0" "00000000"  // depth, x, y, xstart
        "00000000" "00000000" "00000000" "00000000"  // ystart, xprevious, yprevious, direction
        "00000000" "00000000" "00008743" "00000000"  // speed, friction, gravity direction, gravity
        "00000000" "00000000"                        // hspeed, vspeed
        "0000803f" "00004040" "00000040" "00008040"  // box left, right, top, bottom
        "01000000"                                   // persistent
        "ffffffff" "ffffffff" "05000000" "ffffffff" "ffffffff" "ffffffff"
        "ffffffff" "ffffffff" "ffffffff" "ffffffff" "ffffffff" "ffffffff"
        "00000000" "07000000" "00000000";             // no path, layer, no variables
    EXPECT_EQ(Hex(b.m_data, (size_t)b.m_cursor), want);

    // Read back into a fresh instance that sits on a layer: the on-layer bit
    // stays, every other field comes from the save.
    CInstance* j = Instance_Create(0, 0, 0, 0, false);
    j->m_Instflags = INSTFLAG_ON_LAYER;
    b.Seek(0, 0);
    ASSERT_TRUE(Instance_Deserialise(j, &b, false));
    EXPECT_EQ(j->i_id, 100007);
    // (The pre-step mark is the process's own, not the save's: a restored
    // instance has had the current step's pre-step.)
    EXPECT_EQ(j->m_Instflags & ~INSTFLAG_PRESTEP_PARITY, INSTFLAG_VISIBLE | INSTFLAG_PERSISTENT | INSTFLAG_ON_LAYER);
    EXPECT_FALSE(j->PreStepDue());
    EXPECT_EQ(j->i_x, 1.5f);
    EXPECT_EQ(j->i_bbox[2], 3.0f);
    EXPECT_EQ(j->i_timer[2], 5);
    EXPECT_EQ(j->layer, 7);
    EXPECT_EQ(j->pPath, nullptr);
    // Cut short: refused.
    IBuffer cut(16, BUFFER_GROW, 1);
    RValue v;
    RValue_InitReal(&v, 100007);
    cut.Write(BUFFER_S32, &v);
    cut.Seek(0, 0);
    EXPECT_FALSE(Instance_Deserialise(j, &cut, false));
    delete i;
    delete j;
}

// Every saved field of an instance holds a value unlike its default and
// unlike every other field, so that a field dropped, swapped or read into
// the wrong place on load shows.
TEST_F(SaveGame, EveryInstanceFieldSurvivesTheRoundTrip) {
    CInstance* i = Instance_Create(0, 0, 0, 0, false);
    i->i_id = 100123;
    i->m_Instflags = INSTFLAG_TIMELINE_RUNNING | INSTFLAG_TIMELINE_LOOP | INSTFLAG_PERSISTENT | INSTFLAG_IN_SEQUENCE;
    i->i_spriteindex = 5;
    i->i_imageindex = 1.25f;
    i->i_imagespeed = 2.5f;
    i->i_imagescalex = 3.5f;
    i->i_imagescaley = 4.5f;
    i->i_imageangle = 5.5f;
    i->i_imagealpha = 0.75f;
    i->i_imageblend = 0x123456;
    i->i_maskindex = 7;
    i->i_depth = 8.5f;
    i->i_x = 9.5f;
    i->i_y = 10.5f;
    i->i_xstart = 11.5f;
    i->i_ystart = 12.5f;
    i->i_xprevious = 13.5f;
    i->i_yprevious = 14.5f;
    i->i_direction = 15.5f;
    i->i_speed = 16.5f;
    i->i_friction = 17.5f;
    i->i_gravitydir = 18.5f;
    i->i_gravity = 19.5f;
    i->i_hspeed = 20.5f;
    i->i_vspeed = 21.5f;
    const float box[4] = {22, 23, 24, 25};  // left, top, right, bottom
    std::memcpy(i->i_bbox, box, sizeof box);
    for (int k = 0; k < kInstanceAlarmCount; ++k) i->i_timer[k] = 30 + k;
    InstancePathTimeline* p = i->PathTimeline();
    *p = InstancePathTimeline{42, 0.25f, 0.375f, 43.5f, 44.5f, 45.5f, 2, 46.5f, 47.5f, 48, 49.5f, 50.5f, 51.5f};
    i->layer = 52;
    IBuffer b(64, BUFFER_GROW, 1);
    Instance_Serialise(i, &b);

    CInstance* j = Instance_Create(0, 0, 0, 0, false);
    b.Seek(0, 0);
    ASSERT_TRUE(Instance_Deserialise(j, &b, false));
    EXPECT_EQ(j->i_id, i->i_id);
    // The object decides visible, solid, managed and the box-dirty bit;
    // persistent comes from its own element; the rest from the saved word.
    // The pre-step mark is the process's own (the restored instance has had
    // the current step's pre-step).
    const uint32_t objectBits =
        INSTFLAG_VISIBLE | INSTFLAG_SOLID | INSTFLAG_MANAGED | INSTFLAG_BBOX_DIRTY | INSTFLAG_PRESTEP_PARITY;
    EXPECT_EQ(j->m_Instflags & ~objectBits, i->m_Instflags & ~objectBits);
    EXPECT_FALSE(j->PreStepDue());
    EXPECT_EQ(j->i_objectindex, i->i_objectindex);
    struct Field {
        const char* name;
        double saved, loaded;
    };
    const Field fields[] = {
        {"sprite_index", (double)i->i_spriteindex, (double)j->i_spriteindex},
        {"image_index", i->i_imageindex, j->i_imageindex},
        {"image_speed", i->i_imagespeed, j->i_imagespeed},
        {"image_xscale", i->i_imagescalex, j->i_imagescalex},
        {"image_yscale", i->i_imagescaley, j->i_imagescaley},
        {"image_angle", i->i_imageangle, j->i_imageangle},
        {"image_alpha", i->i_imagealpha, j->i_imagealpha},
        {"image_blend", (double)i->i_imageblend, (double)j->i_imageblend},
        {"mask_index", (double)i->i_maskindex, (double)j->i_maskindex},
        {"depth", i->i_depth, j->i_depth},
        {"x", i->i_x, j->i_x},
        {"y", i->i_y, j->i_y},
        {"xstart", i->i_xstart, j->i_xstart},
        {"ystart", i->i_ystart, j->i_ystart},
        {"xprevious", i->i_xprevious, j->i_xprevious},
        {"yprevious", i->i_yprevious, j->i_yprevious},
        {"direction", i->i_direction, j->i_direction},
        {"speed", i->i_speed, j->i_speed},
        {"friction", i->i_friction, j->i_friction},
        {"gravity_direction", i->i_gravitydir, j->i_gravitydir},
        {"gravity", i->i_gravity, j->i_gravity},
        {"hspeed", i->i_hspeed, j->i_hspeed},
        {"vspeed", i->i_vspeed, j->i_vspeed},
        {"bbox_left", i->i_bbox[0], j->i_bbox[0]},
        {"bbox_top", i->i_bbox[1], j->i_bbox[1]},
        {"bbox_right", i->i_bbox[2], j->i_bbox[2]},
        {"bbox_bottom", i->i_bbox[3], j->i_bbox[3]},
        {"layer", (double)i->layer, (double)j->layer},
    };
    for (const Field& f : fields) EXPECT_EQ(f.loaded, f.saved) << f.name;
    for (int k = 0; k < kInstanceAlarmCount; ++k) EXPECT_EQ(j->i_timer[k], i->i_timer[k]) << "alarm " << k;
    ASSERT_NE(j->pPath, nullptr);
    const InstancePathTimeline& q = *j->pPath;
    const Field path[] = {
        {"path_index", (double)p->i_pathindex, (double)q.i_pathindex},
        {"path_position", p->i_pathposition, q.i_pathposition},
        {"path_positionprevious", p->i_pathpositionprevious, q.i_pathpositionprevious},
        {"path_speed", p->i_pathspeed, q.i_pathspeed},
        {"path_scale", p->i_pathscale, q.i_pathscale},
        {"path_orientation", p->i_pathorientation, q.i_pathorientation},
        {"path_endaction", (double)p->i_pathend, (double)q.i_pathend},
        {"path x start", p->i_pathxstart, q.i_pathxstart},
        {"path y start", p->i_pathystart, q.i_pathystart},
        {"timeline_index", (double)p->i_timelineindex, (double)q.i_timelineindex},
        {"timeline previous position", p->i_timelineprevposition, q.i_timelineprevposition},
        {"timeline_position", p->i_timelineposition, q.i_timelineposition},
        {"timeline_speed", p->i_timelinespeed, q.i_timelinespeed},
    };
    for (const Field& f : path) EXPECT_EQ(f.loaded, f.saved) << f.name;
    delete i;
    delete j;
}

TEST_F(SaveGame, SaveChangeLoadRoundTrip) {
    CRoom* room = MakeCurrent(0);
    room->width = 320;
    room->views[0]->viewX = 10.75f;
    CInstance* a = AddInstance(room, 100001, 12);
    a->i_timer[0] = 3;
    RValue* hp = a->FindOrAllocSlot(100050);
    ASSERT_NE(hp, nullptr);
    RValue_InitString(hp, "full");
    g_RunState.score = 5;
    g_RunState.lives = 2;
    RunScript("setg");
    // A kept room that is not current travels in its slot.
    CRoom* kept = new CRoom();
    kept->persistent = true;
    CInstance* k = Instance_Create(4, 0, 100003, 0, false);
    kept->activeList.Append(k);
    Room_SetPersistentCopy(1, kept);
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));

    // Change everything the save holds.
    g_RunState.score = 9;
    g_RunState.lives = 0;
    RunScript("bumpg");
    a->i_x = 50;
    FreeRoom(room);
    room = MakeCurrent(1);
    AddInstance(room, 100002, 1);

    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    out.text.clear();
    ASSERT_TRUE(Command_LoadGame()) << out.text;
    EXPECT_EQ(out.text, "");  // no Create or room events
    EXPECT_EQ(g_RunState.score, 5);
    EXPECT_EQ(g_RunState.lives, 2);
    EXPECT_EQ(RunScript("showg"), "7");
    EXPECT_EQ(g_CurrentRoomIndex, 0);
    ASSERT_NE(g_CurrentRoom, nullptr);
    EXPECT_EQ(g_CurrentRoom->width, 320);
    EXPECT_EQ(g_CurrentRoom->views[0]->viewX, 10.0f);  // views keep whole numbers
    EXPECT_EQ(InstanceMap_Find(100002), nullptr);
    CInstance* back = InstanceMap_Find(100001);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->i_x, 12.0f);
    EXPECT_EQ(back->i_timer[0], 3);
    RValue* hpBack = back->FindSlot(100050);
    ASSERT_NE(hpBack, nullptr);
    EXPECT_STREQ(RValue_StringText(hpBack), "full");
    EXPECT_EQ(g_CurrentRoom->activeList.first, back);
    CRoom* keptBack = Room_GetPersistentCopy(1);
    ASSERT_NE(keptBack, nullptr);
    ASSERT_NE(keptBack->activeList.first, nullptr);
    EXPECT_EQ(keptBack->activeList.first->i_id, 100003);
    EXPECT_EQ(keptBack->activeList.first->i_x, 4.0f);
    EXPECT_EQ(InstanceMap_Find(100003), nullptr);  // not entered until the room runs
    // Nothing queued any more.
    EXPECT_FALSE(Command_LoadGame());
}

TEST_F(SaveGame, DamagedSavesAreRefusedAndTheGameRunsOn) {
    CRoom* room = MakeCurrent(0);
    CInstance* a = AddInstance(room, 100001, 12);
    g_RunState.score = 5;
    RunScript("setg");
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));
    const int32_t full = save.m_cursor;

    g_RunState.score = 9;
    RunScript("bumpg");
    // Every cut of the stream, and a wrong version, leaves the game as it is.
    for (int32_t cutAt : {0, 3, 20, full / 2, full - 1}) {
        IBuffer cut(full, BUFFER_GROW, 1);
        std::memcpy(cut.m_data, save.m_data, (size_t)cutAt);
        cut.m_usedSize = cutAt;
        ASSERT_TRUE(Command_QueueLoadGameBuffer(&cut));
        EXPECT_FALSE(Command_LoadGame()) << cutAt;
        EXPECT_EQ(g_RunState.score, 9) << cutAt;
        EXPECT_EQ(g_CurrentRoom, room) << cutAt;
        EXPECT_EQ(InstanceMap_Find(100001), a) << cutAt;
        EXPECT_EQ(RunScript("showg"), "99") << cutAt;
    }
    IBuffer foreign(full, BUFFER_GROW, 1);
    std::memcpy(foreign.m_data, save.m_data, (size_t)full);
    foreign.m_usedSize = full;
    foreign.m_data[0] = 0x55;  // version 853
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&foreign));
    EXPECT_FALSE(Command_LoadGame());
    EXPECT_EQ(g_RunState.score, 9);
    // The whole save still loads.
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    EXPECT_TRUE(Command_LoadGame());
    EXPECT_EQ(g_RunState.score, 5);
}

// The global's cell, if it has one.
RValue* GlobalCell(const char* name) {
    ZQObjectBase* g = VM_GlobalObject();
    const int32_t id = VariableNames_Find(name);
    if (!g || id < 0) return nullptr;
    RValue* cell = g->SlotCell(id);
    return cell ? cell : g->FindSlot(id);
}

// A save refused at its very end (after its globals and cameras) leaves
// both as they were: a global the game does not have stays unset, the
// camera table is neither rebuilt nor grown, the active camera stays.
TEST_F(SaveGame, RefusedLoadLeavesGlobalsAndCamerasAsTheyWere) {
    MakeCurrent(0);
    g_CameraManager.Shutdown();
    for (int k = 0; k < 40; ++k) g_CameraManager.CreateCamera();
    RunScript("setg");
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));
    save.m_usedSize = save.m_cursor - 1;  // the input state cut short

    RValue* coinsCell = GlobalCell("coins");
    ASSERT_NE(coinsCell, nullptr);
    RValue_FreeToUnset(coinsCell);
    g_CameraManager.Shutdown();
    CCamera* only = g_CameraManager.CreateCamera();
    const int32_t onlyId = only->id;
    g_CameraManager.SetActiveCamera(onlyId);
    const int32_t capacity = g_CameraManager.Capacity();
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    out.text.clear();
    EXPECT_FALSE(Command_LoadGame());
    EXPECT_EQ(out.text, "Load game failed: input state; the game continues unchanged\n");
    const RValue* coins = GlobalCell("coins");
    EXPECT_TRUE(!coins || coins->Kind() == VALUE_UNSET);
    EXPECT_EQ(g_CameraManager.Capacity(), capacity);
    EXPECT_EQ(g_CameraManager.GetActiveCamera(), only);
    EXPECT_EQ(g_CameraManager.GetCamera(onlyId), only);
    g_CameraManager.Shutdown();
}

// A save loaded and written again is the same bytes, whatever the game held
// before the load: a camera table grown by an earlier game takes the saved
// size again.
TEST_F(SaveGame, LoadedSaveIsWrittenBackTheSame) {
    MakeCurrent(0);
    g_CameraManager.Shutdown();
    g_CameraManager.CreateCamera();
    IBuffer small(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&small));
    for (int k = 0; k < 40; ++k) g_CameraManager.CreateCamera();
    IBuffer wide(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&wide));
    for (IBuffer* b : {&wide, &small}) {
        ASSERT_TRUE(Command_QueueLoadGameBuffer(b));
        ASSERT_TRUE(Command_LoadGame()) << out.text;
    }
    IBuffer again(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&again));
    ASSERT_EQ(again.m_cursor, small.m_cursor);
    EXPECT_EQ(std::memcmp(again.m_data, small.m_data, (size_t)small.m_cursor), 0);
    g_CameraManager.Shutdown();
}

// A deactivated instance is saved on its layer and loaded back onto it (at
// the layer's end), so that once activated it is drawn with its layer.
TEST_F(SaveGame, DeactivatedInstanceKeepsItsLayer) {
    const bool layersWere = g_RoomLayersInUse;
    g_RoomLayersInUse = true;
    CRoom* room = MakeCurrent(0);
    CLayer* things = CLayerManager::AddLayer(room, 0, "Things");
    const int32_t layer = things->m_id;
    CInstance* awake = room->AddInstanceOnLayer(things, 0, 1, 1);
    CInstance* asleep = room->AddInstanceOnLayer(things, 0, 2, 2);
    const int32_t awakeId = awake->i_id, asleepId = asleep->i_id;
    asleep->SetDeactivated(true);
    room->ApplyActivationChanges();
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));
    ASSERT_TRUE(Command_QueueLoadGameBuffer(&save));
    ASSERT_TRUE(Command_LoadGame()) << out.text;

    CInstance* back = InstanceMap_Find(asleepId);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST, 0u);
    EXPECT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, awakeId), layer);
    EXPECT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, asleepId), layer);
    CLayer* loaded = CLayerManager::GetLayerFromID(g_CurrentRoom, layer);
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->m_elementsLast, nullptr);
    EXPECT_EQ(static_cast<CLayerInstanceElement*>(loaded->m_elementsLast)->m_pInstance, back);
    back->SetDeactivated(false);
    g_CurrentRoom->ApplyActivationChanges();
    EXPECT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, asleepId), layer);
    EXPECT_NE(back->m_Instflags & INSTFLAG_ON_LAYER, 0u);
    // The layers go before the instances they point at.
    CLayerManager::ClearRoomLayers(g_CurrentRoom);
    g_RoomLayersInUse = layersWere;
}

// A room form cut inside a layer whose element count runs past the data
// stops at the last whole record: the few bytes after it make no elements
// (a read that does not fit moves nothing) and the form is refused.
TEST_F(SaveGame, LayerElementCountPastTheCutStopsAtTheData) {
    CRoom* room = new CRoom();
    CLayerManager::AddLayer(room, 0, "Only");
    IBuffer form(256, BUFFER_GROW, 1);
    Room_Serialise(room, &form);
    FreeRoom(room);
    // The form ends with the layer's four element counts and the two
    // instance counts. The background count now says 1000; one whole
    // 52-byte record and three bytes follow it, and the data ends there as
    // a loaded save's does.
    const int32_t countAt = form.m_cursor - 24;
    const int32_t size = countAt + 4 + 52 + 3;
    IBuffer cut(size, BUFFER_GROW, 1);
    std::memcpy(cut.m_data, form.m_data, (size_t)countAt);
    const uint32_t many = 1000;
    std::memcpy(cut.m_data + countAt, &many, 4);
    cut.m_usedSize = size;
    CRoom* back = new CRoom();
    EXPECT_FALSE(Room_Deserialise(back, &cut));
    ASSERT_NE(back->layersFirst, nullptr);
    EXPECT_EQ(back->layersFirst->m_elementCount, 1);
    FreeRoom(back);
}

TEST_F(SaveGame, StreamHeadBytes) {
    MakeCurrent(1);
    g_RunState.score = 12;
    g_RunState.lives = 3;
    g_RunState.gameId = 31;
    IBuffer save(1024, BUFFER_GROW, 1);
    ASSERT_TRUE(Command_SaveGame(&save));
    // Version 852, game id, room, pending room, transition, score, show
    // score, score shown by the game, "" caption, lives, show lives, ""
    // caption, health 100.0, show health, "Health: ", cursor, draw counter,
    // drawing enabled.
    const std::string head =
        "54030000" "1f000000" "01000000" "ffffffff" "00000000" "0c000000" "01000000" "00000000" "00"
        "03000000" "00000000" "00" "0000000000005940" "00000000" "4865616c74683a2000" "ffffffff" "00000000"
        "01000000";
    ASSERT_GE((size_t)save.m_cursor, head.size() / 2);
    EXPECT_EQ(Hex(save.m_data, head.size() / 2), head);
}

TEST_F(SaveGame, FileSavesAndQueuedFileLoads) {
    std::string home = RunScratchDir();
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    LoadSave_ResetPaths();
    LoadSave_SetGameName("SaveGameTest");
    MakeCurrent(0);
    g_RunState.score = 4;
    ASSERT_TRUE(Command_SaveGameFile("slot1.dat"));
    g_RunState.score = 8;
    out.text.clear();
    EXPECT_FALSE(Command_QueueLoadGameFile("missing.dat"));
    EXPECT_NE(out.text.find("WARNING: Game load failed, missing.dat not found\n"), std::string::npos) << out.text;
    EXPECT_TRUE(Command_QueueLoadGameFile("slot1.dat"));
    out.text.clear();
    EXPECT_FALSE(Command_QueueLoadGameFile("slot1.dat"));
    EXPECT_EQ(out.text, "WARNING: Load game being ignored due to load game already queued\n");
    EXPECT_TRUE(Command_LoadGame());
    EXPECT_EQ(g_RunState.score, 4);
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
    LoadSave_ResetPaths();
}

TEST_F(SaveGame, DebugDumpLines) {
    CInstance* i = Instance_Create(3, 4, 100009, 0, false);
    i->i_bbox[2] = 7.9f;
    RunCapture c;
    Instance_DebugDump(i, &c);
    EXPECT_EQ(c.text.substr(0, c.text.find("i_imageindex")), "i_id                   = 100009\ni_spriteindex          = " +
                                                                 std::to_string(i->i_spriteindex) + "()\n");
    EXPECT_NE(c.text.find("i_x                    = 3.000000\n"), std::string::npos);
    EXPECT_NE(c.text.find("i_bbox.right           = 7\n"), std::string::npos);
    EXPECT_NE(c.text.find("i_timer[11]           = "), std::string::npos);
    delete i;
}

}  // namespace
