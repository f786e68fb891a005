// InitKNLFunctions: the builtin families in their fixed order. The order is
// part of what a game sees (its code names builtins by number), so a family
// never moves and a name that is not built yet keeps its place as a reserved
// entry.
#include "game/Run_Functions.h"

#include "audio/Audio_Interface.h"
#include "audio/Function_Sound.h"
#include "builtins/Asset_Lookup.h"
#include "builtins/Camera_Builtins.h"
#include "builtins/Function_Asset.h"
#include "builtins/Function_TextureGroup.h"
#include "builtins/Function_Collision.h"
#include "builtins/Function_Date.h"
#include "builtins/Function_Sprite.h"
#include "builtins/Function_Colour.h"
#include "builtins/Function_Debug.h"
#include "debug/DebugViews.h"
#include "builtins/Function_Display.h"
#include "builtins/Function_Draw.h"
#include "builtins/Function_Text.h"
#include "builtins/Function_External.h"
#include "builtins/Function_GC.h"
#include "builtins/Function_Gif.h"
#include "builtins/Function_Event.h"
#include "builtins/Function_Font.h"
#include "builtins/Function_GameControl.h"
#include "builtins/Function_Instance.h"
#include "builtins/Function_Layer.h"
#include "builtins/Function_MathNumeric.h"
#include "builtins/Function_GPU.h"
#include "builtins/Function_Matrix.h"
#include "builtins/Function_Misc.h"
#include "builtins/Function_MotionPlanning.h"
#include "builtins/Function_Object.h"
#include "builtins/Function_Path.h"
#include "builtins/Function_Room.h"
#include "builtins/Function_Script.h"
#include "builtins/Function_String.h"
#include "builtins/Function_Types.h"
#include "builtins/Function_Variable.h"
#include "core/Code_Function.h"
#include "data/Array_Functions.h"
#include "data/Async_Request.h"
#include "data/Zip_Extract.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "data/File_Builtins.h"
#include "data/Ini_Builtins.h"
#include "data/JSON_Builtins.h"
#include "data/MotionGrid_DS.h"
#include "sequence/Function_LayerSequence.h"
#include "sequence/Function_Sequence.h"
#include "net/Http_Linux.h"
#include "net/zqSocket.h"
#include "core/Console.h"
#include "vm/JS_Object.h"
#include "graphics/BinaryBufferView.h"
#include "graphics/Camera.h"
#include "graphics/Buffer_Vertex.h"
#include "graphics/Shader.h"
#include "room/Effects.h"
#include "graphics/VertexFormat.h"
#include "input/InputRecorder.h"
#include "input/Interaction_Builtins.h"
#include "input/Vemo_Builtins.h"
#include "input/Gamepad.h"
#include "input/Gesture.h"
#include "sprite/NineSlice.h"
#include "input/Vemo_Functions.h"
#include "linux/Video.h"
#include "linux/Wallpaper.h"
#include "particles/Particle.h"
#include "particles/PhysicsWorld_Class.h"
#include "game/Kestrelon.h"
#include "rollback/Rollback_Runner.h"
#include "game/Run_ReleaseMode.h"
#include "game/Runner_Form.h"
#include "run/Runner_Wiring.h"
#include "run/TimeSource.h"
#include "sprite/Skeleton_Hooks.h"
#include "builtins/Function_Skeleton.h"
#include "vm/VM_Try.h"
#include "run/Run_Builtins.h"

// Builds the table of builtins in two steps: modules hand over their handlers, then registrars
// enter the names in a fixed order that decides their numbers. Builtins_InitModuleRows does both
// at module start-up, but registers only the camera family. InitKNLFunctions provides everything
// again for the loaded game and passes on to InitKNLFunctions_Provided, which registers the rest.
// Both of these set g_BuiltinGates from the game's header and the runner's options. Providing must
// come before registering on every path.
void Builtins_ProvideAll() {
    // Comes before the first module, because clearing any later would drop handlers already handed
    // over. It also lets this function run more than once, as it does when module start-up is
    // followed by InitKNLFunctions.
    Builtin_ClearProvided();
    // One line per module that implements builtins.
    Misc_ProvideBuiltins();
    Vemo_ProvideBuiltins();
    Interaction_ProvideBuiltins();
    VemoOS_ProvideBuiltins();
    InputRecorder_ProvideBuiltins();
    ReleaseMode_ProvideBuiltins();
    Instance_ProvideBuiltins();
    GameControl_ProvideBuiltins();
    Event_ProvideBuiltins();
    Script_ProvideBuiltins();
    Object_ProvideBuiltins();
    RoomResource_ProvideBuiltins();
    NineSlice_ProvideBuiltins();
    Sprite_ProvideBuiltins();
    Effects_ProvideBuiltins();
    Wallpaper_ProvideBuiltins();
    Video_ProvideBuiltins();
    TimeSource_ProvideBuiltins();
    Types_ProvideBuiltins();
    Array_ProvideBuiltins();
    Variable_ProvideBuiltins();
    GCBuiltins_ProvideBuiltins();
    Gif_ProvideBuiltins();
    External_ProvideBuiltins();
    Debug_ProvideBuiltins();
    DebugViews_ProvideBuiltins();
    Collision_ProvideBuiltins();
    Motion_ProvideBuiltins();
    MotionPlanning_ProvideBuiltins();
    DS_ProvideBuiltins();
    Buffer_ProvideBuiltins();
    BufferVertexCopy_ProvideBuiltins();
    AsyncRequests_ProvideBuiltins();
    Http_ProvideBuiltins();
    Network_ProvideBuiltins();
    Zip_ProvideBuiltins();
    File_ProvideBuiltins();
    Ini_ProvideBuiltins();
    JSON_ProvideBuiltins();
    MotionGridDS_ProvideBuiltins();
    TextureGroup_ProvideBuiltins();
    // Lists the collision queries fill, maps the GPU state goes to.
    DSList_InstallAccess();
    DSMap_InstallAccess();
    DS_InstallInputMapServices();
    DS_InstallSkeletonHooks();
    Skeleton_ProvideBuiltins();
    Gamepad_ProvideBuiltins();
    Gesture_ProvideBuiltins();
    String_ProvideBuiltins();
    MathNumeric_ProvideBuiltins();
    Date_ProvideBuiltins();
    Colour_ProvideBuiltins();
    Draw_ProvideBuiltins();
    Text_ProvideBuiltins();
    FontResource_ProvideBuiltins();
    PathResource_ProvideBuiltins();
    Asset_ProvideBuiltins();
    // Sounds join the asset lookup from above it (-1 names while audio is off).
    AssetTableHooks sounds;
    // Only the game's own sounds (ids below 100000) have names.
    sounds.count = [] {
        std::vector<int32_t> ids;
        AudioInterface_GetSoundIds(&ids);
        int32_t n = 0;
        for (int32_t id : ids)
            if (id < 100000 && id >= n) n = id + 1;
        return n;
    };
    // A gap in the numbering, or an id from 100000 up, answers null. A caller counting up to the
    // value above must expect that for some indices.
    sounds.name = [](int32_t i) -> const char* {
        return i < 100000 && AudioInterface_SoundExists(i) ? AudioInterface_GetSoundName(i) : nullptr;
    };
    // Unlike the two hooks above, this one does not filter: ids from 100000 up are listed too.
    sounds.ids = [](std::vector<int32_t>* out) { AudioInterface_GetSoundIds(out); };
    Asset_SetTableHooks(ASSET_SOUND, sounds);
    GPU_ProvideBuiltins();
    Matrix_ProvideBuiltins();
    Camera_ProvideBuiltins();
    Display_ProvideBuiltins();
    Shader_ProvideBuiltins();
    // Lets the graphics core read a buffer by index through a plain view, without knowing the
    // buffer class. The view is filled from the buffer's fields as they are at the call, so it
    // should be fetched again once the buffer may have been resized or freed. An unknown index
    // answers false and leaves the view untouched.
    Graphics_SetBinaryBufferLookup([](int32_t index, BinaryBufferView* out) {
        IBuffer* b = Buffer_Get(index);
        if (!b) return false;
        out->data = b->m_data;
        out->size = b->m_size;
        out->used = b->m_usedSize;
        out->wraps = b->m_kind == BUFFER_WRAP;
        return true;
    });
    VertexFormat_ProvideBuiltins();
    VertexBuffer_ProvideBuiltins();
    Physics_ProvideBuiltins();
    Layer_ProvideBuiltins();
    LayerSequence_ProvideBuiltins();
    Sequence_ProvideBuiltins();
    Tilemap_ProvideBuiltins();
    // Tilemap references among the collision queries' targets.
    TilemapCollision_Install();
    Sound_ProvideBuiltins();
    Rollback_ProvideBuiltins();
    Particle_ProvideBuiltins();
}

// The order of the three calls matters: room for the rows is reserved before the first is added,
// and the camera handlers are provided before their names are registered. The gates are not set
// here, since the game file has not been read yet.
void Builtins_InitModuleRows() {
    Builtin_Reserve(kRunnerBuiltinRows);
    Builtins_ProvideAll();
    Camera_RegisterBuiltins();
}

// Needs the game's header already read into g_GameForm, as the version gate is taken from it. The
// gates are set ahead of the providers, so that both the providing and the registering run under
// this game's values.
void InitKNLFunctions() {
    g_BuiltinGates.newFormat = g_GameForm.version2;
    g_BuiltinGates.steam = g_RunnerOptions.steam;
    Builtins_ProvideAll();
    InitKNLFunctions_Provided();
}

// Expects the handlers to be in place already and does not clear or provide them. The gates are
// set again here because a start that comes by way of Builtins_InitModuleRows has not set them.
void InitKNLFunctions_Provided() {
    g_BuiltinGates.newFormat = g_GameForm.version2;
    g_BuiltinGates.steam = g_RunnerOptions.steam;
    // The VM's and the struct runtime's hook builtins come first.
    VM_RegisterHookBuiltins();
    JS_RegisterBuiltins();

    // A family takes up to three registrars, run from left to right. Places left out of a row are
    // null and are skipped by the loop below.
    struct Family {
        const char* text;
        void (*registrars[3])();
    };
    // A row's position decides the numbers of its builtins and of all that follow, so moving a
    // row, or adding names to an early one, shifts every later number. The "Action.." row has no
    // registrars: it is announced, registers nothing and so takes no numbers. "Buffers.." runs two
    // registrars, the plain buffers before the vertex buffers.
    static const Family kFamilies[] = {
        {"HighScore..", {HighScore_RegisterBuiltins}},
        {"Game..", {Game_RegisterBuiltins}},
        {"Math..", {Math_RegisterBuiltins}},
        {"Graphic..", {Graphics_RegisterBuiltins}},
        {"Action..", {}},
        {"File..", {File_RegisterBuiltins}},
        {"Resource..", {Resource_RegisterBuiltins}},
        {"Interaction..", {Interaction_RegisterBuiltins}},
        {"3D..", {Graphics3D_RegisterBuiltins}},
        {"Particle..", {Particle_RegisterBuiltins}},
        {"Misc..", {Misc_RegisterBuiltins}},
        {"Time..", {TimeSource_RegisterBuiltins}},
        {"DS..", {DS_RegisterBuiltins}},
        {"Sound..", {Sound_RegisterBuiltins}},
        {"Physics..", {Physics_RegisterBuiltins}},
        {"Gamepad..", {Gamepad_RegisterBuiltins}},
        {"Buffers..", {Buffer_RegisterBuiltins, VertexBuffer_RegisterBuiltins}},
        {"Networking..", {Network_RegisterBuiltins}},
        {"Shaders..", {Shader_RegisterBuiltins, VertexFormat_RegisterBuiltins}},
        {"Vemo..", {Vemo_RegisterBuiltins, Stub_RegisterBuiltins, Layer_RegisterBuiltins}},
        {"Multiplayer..", {Rollback_RegisterBuiltins, Wallpaper_RegisterBuiltins}},
    };
    for (const Family& f : kFamilies) {
        // Printed before the family registers and without a line break, so the families form one
        // line that "Fini" closes. If start-up stops on the way, the last name printed is the
        // family that was being registered.
        g_pStartupConsole->Output("%s", f.text);
        for (auto* reg : f.registrars)
            if (reg) reg();
    }
    g_pStartupConsole->Output("Fini\n");
}
