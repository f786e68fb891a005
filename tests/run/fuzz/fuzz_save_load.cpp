// libFuzzer target of the saved-game loader. A small world is built once
// (two rooms: the current one with layers, tiles and instances, a kept copy
// of the other; globals of every stored kind, cameras, a virtual key) and
// each input is queued as a save buffer and loaded. A refused load must
// leave the world exactly as it was: the same room and instance records and
// the same save form; anything else aborts, so the fuzzer reports it. An
// accepted load is undone by loading the world's own save, which must load
// back to the very bytes it was made from.
// Built with KN_FUZZ_SAVE_SEEDS, the same file is the program that writes
// the seeds at build time: saves of the world in each of its shapes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "../../common/CaptureConsole.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/IBuffer.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "graphics/Camera.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Run_Main.h"
#include "game/Run_SaveGame.h"
#include "run/Run_Loop.h"
#include "run/Run_Save.h"
#include "run/Runner_Load.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "vm/Variable_Global.h"

namespace {

const char* kManifest = R"(
game SaveWorld
gameid 41
rooms 0 1
object obj_hero
end
object obj_coin
  parent obj_hero
end
room rm_meadow
end
room rm_house
  persistent
end
)";

using Bytes = std::vector<uint8_t>;

// What the game wrote since the last input began, for the report.
kntest::CaptureConsole s_console;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_save_load: %s\n%s", what, s_console.text.c_str());
    std::abort();
}

int32_t Var(const char* name) { return VariableNames_FindOrAdd(name); }

void SetGlobal(const char* name, RValue v) {
    Variable_Global_SetValue(Var(name), ARRAY_INDEX_WHOLE, &v);
    RValue_Release(&v);
}

RValue Real(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}
RValue Text(const char* t) {
    RValue v;
    RValue_InitString(&v, t);
    return v;
}
// An array of the items given (taken over).
RValue List(std::initializer_list<RValue> items) {
    ScriptArray* a = Array_Create();
    a->owner = 0;
    RValue v;
    RValue_InitArray(&v, a);
    Array_Reserve(a, (int32_t)items.size());
    a->length = (int32_t)items.size();
    int32_t k = 0;
    for (const RValue& item : items) a->items[k++] = item;
    return v;
}

CInstance* AddInstance(CRoom* room, CLayer* layer, int32_t object, float x, float y) {
    CInstance* i = room->AddInstanceOnLayer(layer, object, x, y);
    if (!i) Fail("cannot make an instance");
    return i;
}

void SetVar(CInstance* i, const char* name, RValue v) {
    RValue* cell = i->FindOrAllocSlot(Var(name));
    if (!cell) Fail("cannot make an instance variable");
    RValue_Release(cell);
    *cell = v;
}

// The world's shapes: everything a save holds, or the least a save can be.
enum class Shape { Full, Plain };

void BuildFullRoom(CRoom* room) {
    room->caption = String_Duplicate("Meadow");
    room->width = 400;
    room->height = 300;
    room->speed = 50;
    room->colour = 0x336699;
    room->viewsEnabled = true;
    RoomView* v = room->views[0];
    v->visible = true;
    v->viewX = 16;
    v->viewY = 8;
    v->viewW = 200;
    v->viewH = 150;
    v->portW = 400;
    v->portH = 300;
    v->followObject = 0;
    RoomBackground* bg = room->backgrounds[0];
    bg->visible = true;
    bg->index = 2;
    bg->htiled = true;
    bg->alpha = 0.5f;
    room->tiles = static_cast<RoomTile*>(KN_ALLOC(sizeof(RoomTile) * 2));
    room->tileCapacity = room->tileCount = 2;
    for (int32_t k = 0; k < 2; ++k) {
        room->tiles[k] = RoomTile{};
        room->tiles[k].x = 32.0f * (float)k;
        room->tiles[k].background = 1;
        room->tiles[k].width = room->tiles[k].height = 16;
        room->tiles[k].id = 10000001 + k;
    }
    room->lastTileIndex = 1;

    using namespace CLayerManager;
    CLayer* ground = AddLayer(room, 200, "Ground");
    ground->m_hspeed = 0.5f;
    auto* back = NewBackgroundElement();
    back->m_pBackground = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
    back->m_pBackground->index = 1;
    back->m_pBackground->htiled = true;
    AddNewElement(room, ground, back, false);
    auto* map = NewTilemapElement();
    map->m_backgroundIndex = 1;
    map->m_mapWidth = 3;
    map->m_mapHeight = 2;
    map->m_pTiles = static_cast<uint32_t*>(KN_CALLOC(6 * 4));
    map->m_ownsTiles = true;
    for (uint32_t k = 0; k < 6; ++k) map->m_pTiles[k] = k + 1;
    map->m_pName = ground->m_pName;
    AddNewElement(room, ground, map, false);
    CLayer* props = AddLayer(room, 100, "Props");
    auto* sprite = NewSpriteElement();
    sprite->m_spriteIndex = 0;
    sprite->m_x = 12;
    AddNewElement(room, props, sprite, false);
    auto* tile = NewTileElement();
    tile->m_index = 1;
    tile->m_w = tile->m_h = 16;
    AddNewElement(room, props, tile, false);
    CLayer* things = AddLayer(room, 0, "Things");

    CInstance* hero = AddInstance(room, things, 0, 20, 30);
    SetVar(hero, "hp", Real(12));
    SetVar(hero, "title", Text("brave"));
    SetVar(hero, "bag", List({Real(1), Text("rope"), List({Real(2)})}));
    hero->i_timer[1] = 9;
    InstancePathTimeline* path = hero->PathTimeline();
    path->i_pathindex = 0;
    path->i_pathposition = 0.25f;
    path->i_pathspeed = 2;
    CInstance* coin = AddInstance(room, things, 1, 60, 30);
    RValue big;
    RValue_InitInt64(&big, 1ll << 40);
    SetVar(coin, "worth", big);
    CInstance* asleep = AddInstance(room, things, 1, 90, 30);
    SetVar(asleep, "worth", Real(3));
    asleep->SetDeactivated(true);
    room->ApplyActivationChanges();
}

// The other room, left earlier: its kept copy travels in its slot.
CRoom* BuildKeptRoom() {
    CRoom* kept = new CRoom();
    kept->persistent = true;
    kept->width = 800;
    CLayerManager::AddLayer(kept, 0, "Inside");
    CInstance* i = Instance_Create(4, 5, ++g_LastInstanceId, 1, false);
    if (GC_IsEnabled()) GC_AddRoot(i);
    SetVar(i, "hp", Real(1));
    kept->activeList.Append(i);
    return kept;
}

// The game's end, as the runner has it: the process's leak check at exit
// then sees only what a load lost.
void EndWorld() {
    Command_ClearQueuedLoad();
    RunLoop_EndGame();
    Run_FreePersistentInstances();
    Room_FreeAll();
    g_CameraManager.Shutdown();
    IO_Shutdown();
    RunLoop_FreeRunState();
    Form_Free();
    GC_CollectAll();
}

void BuildWorld(Shape shape) {
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    g_VMErrorHost.headless = true;
    g_pConsole = &s_console;
    g_pStartupConsole = &s_console;
    g_pfnFormFatal = [](const char* m) { Fail(m); };
    Variable_BuiltIn_Init();
    std::atexit(EndWorld);

    // The room reader and the run loop's services, as the runner's start-up
    // installs them before the game is read.
    Room_InstallServices();
    Run_InstallServices();
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    static Bytes image;  // the loaded game points into it
    if (!kngw::ParseRoomManifest(kManifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, "", &p, &err) ||
        !kngw::WriteGame(p, &image, &err) || !kngw::AppendRoomChunk(rooms, p, &image, &err))
        Fail(err.c_str());
    if (!Chunk_ReadHeader(image.data(), (uint32_t)image.size()) ||
        !Chunk_ProcessAll(image.data(), (uint32_t)image.size()))
        Fail("the world's game does not load");

    // The collector's roots as the runner's start-up lays them down.
    GC_CreateRootContainer();
    if (ZQObjectBase* global = VM_GlobalObject()) {
        GC_RegisterGlobalPointer(&g_pGlobalObject, true);
        GC_AddRoot(global);
    }
    Run_InitRunState();
    IO_Init();

    const int32_t current = shape == Shape::Full ? 0 : 1;
    CRoom* room = new CRoom();
    g_CurrentRoomIndex = current;
    Run_SetCurrentRoom(room);
    if (shape == Shape::Plain) {
        CLayer* only = CLayerManager::AddLayer(room, 0, "Only");
        AddInstance(room, only, 0, 1, 2);
        return;
    }
    BuildFullRoom(room);
    Room_SetPersistentCopy(1, BuildKeptRoom());

    g_RunState.score = 120;
    g_RunState.lives = 3;
    g_RunState.captionScore = String_Duplicate("Gold: ");
    SetGlobal("coins", Real(7));
    SetGlobal("hero_name", Text("Ada"));
    SetGlobal("grid", List({Real(1), Text("two"), List({Real(3), List({})})}));
    RValue flag;
    RValue_InitBool(&flag, true);
    SetGlobal("flag", flag);
    RValue count;
    RValue_InitInt32(&count, -5);
    SetGlobal("count", count);
    RValue none;
    RValue_InitUndefined(&none);
    SetGlobal("nothing", none);

    for (float x : {0.0f, 64.0f}) {
        CCamera* c = g_CameraManager.CreateCamera();
        c->viewX = x;
        c->viewWidth = 200;
        c->viewHeight = 150;
    }
    if (VirtualKey* k = VirtualKey_Get(VirtualKey_FindFree())) {
        k->flags = 3;
        k->left = 10;
        k->right = 50;
        k->key = 'A';
    }
}

Bytes Save() {
    IBuffer b(4096, BUFFER_GROW, 1);
    if (!Command_SaveGame(&b)) Fail("the world cannot be saved");
    return Bytes(b.m_data, b.m_data + b.m_cursor);
}

}  // namespace

#ifdef KN_FUZZ_SAVE_SEEDS

// fuzz_save_load_seeds full|plain OUT: the world of that shape's save.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s full|plain OUT\n", argv[0]);
        return 2;
    }
    BuildWorld(std::strcmp(argv[1], "plain") == 0 ? Shape::Plain : Shape::Full);
    const Bytes save = Save();
    FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(save.data(), 1, save.size(), f) != save.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

#else

namespace {

// Queues bytes as a save and loads them.
bool Load(const uint8_t* data, size_t size) {
    IBuffer b(size > 0 ? (int32_t)size : 1, BUFFER_GROW, 1);
    if (size > 0) std::memcpy(b.m_data, data, size);
    b.m_usedSize = (int32_t)size;
    if (!Command_QueueLoadGameBuffer(&b)) Fail("the save was not queued");
    return Command_LoadGame();
}

// What a refused load must leave alone: the records themselves (a script
// holding an instance or the current room keeps it) and every saved value.
struct Snapshot {
    CRoom* room = nullptr;
    int32_t roomIndex = -1;
    std::vector<CRoom*> slots;
    std::vector<CInstance*> instances;
    Bytes save;
};

std::vector<int32_t> s_ids;  // the world's instances in the id map

Snapshot Take() {
    Snapshot s;
    s.room = g_CurrentRoom;
    s.roomIndex = g_CurrentRoomIndex;
    for (int32_t k = 0; k < Room_Count(); ++k) s.slots.push_back(g_SaveGameRoomSlots.peek(k));
    for (int32_t id : s_ids) s.instances.push_back(InstanceMap_Find(id));
    s.save = Save();
    return s;
}

// What differs, or "" for nothing.
std::string Difference(const Snapshot& a, const Snapshot& b) {
    if (a.room != b.room) return "the current room was replaced";
    if (a.roomIndex != b.roomIndex) return "the current room index changed";
    if (a.slots != b.slots) return "a kept room was replaced";
    if (a.instances != b.instances) return "an instance was replaced";
    if (a.save == b.save) return "";
    size_t at = 0;
    while (at < a.save.size() && at < b.save.size() && a.save[at] == b.save[at]) ++at;
    return "the saved state changed (" + std::to_string(a.save.size()) + " bytes then " +
           std::to_string(b.save.size()) + ", first difference at byte " + std::to_string(at) + ")";
}

void NoteIds() {
    s_ids.clear();
    for (RoomInstanceList* l : {&g_CurrentRoom->activeList, &g_CurrentRoom->deactivatedList})
        for (CInstance* i = l->first; i; i = i->roomNext) s_ids.push_back(i->i_id);
}

Bytes s_worldSave;
Snapshot s_reference;
std::vector<int32_t> s_worldGlobals;  // ids of the world's set globals

std::vector<int32_t> SetGlobals() {
    std::vector<int32_t> ids;
    ZQObjectBase* g = VM_GlobalObject();
    if (g && g->m_properties)
        g->m_properties->ForEach([&](PropertyMap::Entry& e) {
            if (e.value && e.value->Kind() != VALUE_UNSET) ids.push_back(e.key);
        });
    return ids;
}

// A save sets the globals it holds and leaves the others: those an accepted
// input set go again, so that every input meets the same world.
void UnsetOtherGlobals() {
    ZQObjectBase* g = VM_GlobalObject();
    if (!g || !g->m_properties) return;
    g->m_properties->ForEach([](PropertyMap::Entry& e) {
        if (!e.value || e.value->Kind() == VALUE_UNSET) return;
        for (int32_t id : s_worldGlobals)
            if (id == e.key) return;
        RValue_FreeToUnset(e.value);
    });
}

void BackToTheWorld(const char* when) {
    UnsetOtherGlobals();
    if (!Load(s_worldSave.data(), s_worldSave.size())) Fail(when);
    NoteIds();
    s_reference = Take();
    // The world's own save loads back to the bytes it was made from, or
    // nothing the checks compare with means anything.
    if (s_reference.save != s_worldSave) {
        Snapshot world = s_reference;
        world.save = s_worldSave;
        Fail(("the world's own save does not load back the same: " + Difference(world, s_reference)).c_str());
    }
}

void Init() {
    BuildWorld(Shape::Full);
    s_worldGlobals = SetGlobals();
    s_worldSave = Save();
    BackToTheWorld("the world's own save is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (Init(), true);
    (void)init;
    if (size > (1u << 20)) return 0;
    s_console.text.clear();
    if (Load(data, size)) {
        BackToTheWorld("the world's own save is refused after an accepted load");
    } else if (const std::string what = Difference(s_reference, Take()); !what.empty()) {
        Fail(("a refused load changed the game: " + what).c_str());
    }
    // The frame's end: what a load dropped goes to the collector.
    GC_Collect(-1);
    return 0;
}

#endif
