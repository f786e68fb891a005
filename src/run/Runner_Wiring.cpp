// The joins between modules built apart: the loader's builtin registration
// and VM start-up, the collector's part of loading, the chunk readers of the
// other subsystems, the run loop's frame with the room drawing, and the
// finalisers of shutdown.
#include "run/Runner_Wiring.h"

#include <cstdint>
#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/HighScore.h"
#include "core/JobManager.h"
#include "vm/JS_Object.h"
#include "core/ProcessEnd.h"
#include "core/RValue.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Buffer_Vertex.h"
#include "graphics/Shader.h"
#include "graphics/TextureLoadManager.h"
#include "graphics/SpriteLoadRequest.h"
#include "data/Async_Request.h"
#include "debug/DebugLink.h"
#include "debug/Profiler.h"
#include "data/DS_AsyncMap.h"
#include "sprite/Sprite_Class.h"
#include "room/Effects.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/VertexFormat.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "audio/Audio_Interface.h"
#include "audio/Audio_Engine.h"
#include "data/Async_Request.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"
#include "linux/Video.h"
#include "linux/Wallpaper.h"
#include "particles/Particle.h"
#include "particles/PhysicsWorld_Class.h"
#include "rollback/Rollback_Runner.h"
#include "room/Room_Draw.h"
#include "graphics/Camera.h"
#include "room/Room_Main.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "game/Run_Functions.h"
#include "sequence/Sequence_Services.h"
#include "run/TimeSource.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "sprite/MotionGrid.h"
#include "instance/Path.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Object_Class.h"
#include "game/Option_Main.h"
#include "vm/Variable_Global.h"
#include "sprite/Background_Main.h"
#include "sprite/Font_Main.h"
#include "graphics/Graphics_Text.h"
#include "sprite/Sprite_Load.h"
#include "sprite/Sprite_Main.h"
#include "sprite/Sprite_Load.h"
#include "net/Http_Linux.h"
#include "sprite/Sprite_Class.h"
#include "data/Extension_Main.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "debug/DebugOverlay.h"
#include "input/IO_Main.h"
#include "run/Run_Loop.h"
#include "run/Run_Builtins.h"

namespace {

bool (*s_prevReadHeader)(uint8_t*, int) = nullptr;
bool (*s_prevLoadGameData)() = nullptr;
bool (*s_prevPrepareGame)() = nullptr;
void (*s_prevRunStart)() = nullptr;
void (*s_prevRunEndGame)() = nullptr;
void (*s_roomDraw)() = nullptr;
bool s_extensionsStarted = false;

void VmInit() {
    VM_Init();
    JS_InitStructRuntime();
    Instance_InstallVMServices();
}

// The first pass reads the variable chunk: structs made from then on get
// its instance-variable count as their slot count, and everything the game
// file makes lives in the oldest generation under the root container.
bool ReadHeader(uint8_t* image, int size) {
    GC_SetAllocGeneration(4);
    GC_CreateRootContainer();
    bool ok = s_prevReadHeader ? s_prevReadHeader(image, size) : true;
    const GameForm& g = g_GameForm;
    // Without a header there is no game to start (no window size, no room
    // order): a failure, not an empty game.
    if (ok && !g.header.present) {
        g_pConsole->Output("Failed to load the game: the file has no header chunk\n");
        ok = false;
    }
    if (ok && g.newCodeFormat && g.vari && g.variWords >= 3) {
        uint32_t instances = 0;
        std::memcpy(&instances, g.vari + 4, 4);
        if (instances < 0x100000) RValue_SetStructSlotCount(instances);
    }
    return ok;
}

bool WiredLoadGameData() {
    // The font table is emptied (and FreeType started) before the chunks; the
    // SDF text shaders are looked up once every chunk is read.
    Font_Init();
    // Pages of texture groups are read from the game's own folder.
    {
        const size_t slash = g_GamePath.find_last_of('/');
        TextureLoad_SetPageFolder(slash == std::string::npos ? "." : g_GamePath.substr(0, slash).c_str());
    }
    // A version-2 game starts from an empty camera table and a default
    // camera; the rooms add their views' cameras as they are read.
    if (g_GameForm.version2) {
        g_CameraManager.Clear();
        Room_CreateDefaultCamera();
    }
    const bool ok = s_prevLoadGameData ? s_prevLoadGameData() : true;
    Font_InitSDFShaders();
    if (ZQObjectBase* global = VM_GlobalObject()) {
        GC_RegisterGlobalPointer(&g_pGlobalObject, true);
        g_GCGenerations[4].Remember(global);
    }
    GC_SetAllocGeneration(0);
    // Whole-pixel collision is the options' pixel snapping.
    g_IntegerCollisionMode = g_GameOptions.pixelSnapping;
    if (ok) GC_StartThread();
    return ok;
}

bool WiredPrepareGame() {
    Game_Prepare();
    return s_prevPrepareGame ? s_prevPrepareGame() : true;
}

// The game's extensions start once per game begun and finish at its end.
bool ExtensionsInit() {
    if (s_extensionsStarted) return true;
    s_extensionsStarted = true;
    return Extension_CallInitFunctions();
}

void RunStart() {
    if (s_prevRunStart) s_prevRunStart();
    else Run_GameRunning = true;
}

void RunEndGame() {
    if (s_prevRunEndGame) s_prevRunEndGame();
    Video_Shutdown();
    g_EffectsManager.Shutdown();
    GR_Text_Reset();
    if (s_extensionsStarted) {
        s_extensionsStarted = false;
        Extension_CallFinalFunctions();
    }
}

// What the video player needs from the sound engine, buffers and events.
void InstallVideoServices() {
    VideoServices v;
    v.createPlayQueue = [](int rate, int channels) {
        // The queue's channel argument counts from 0 (mono) and 1 (stereo).
        return AudioInterface_CreatePlayQueue(BUFFER_S16, rate, channels == 1 ? 0 : 1, false);
    };
    v.freePlayQueue = [](int queue) { AudioInterface_FreePlayQueue(queue); };
    v.queueBuffer = [](int queue, int buffer, int length) { return AudioInterface_QueueSound(queue, buffer, 0, length); };
    v.queuedBufferCount = AudioInterface_GetQueuedBufferCount;
    v.playQueue = [](int queue, double gain) {
        AudioPlaySoundParams p;
        AudioInterface_InitPlaySoundParams(&p);
        p.sound = queue;
        p.priority = 10;
        p.loop = false;
        p.gain = gain;
        return AudioInterface_PlaySound(p);
    };
    v.stopVoice = AudioInterface_StopSound;
    v.voicePlaying = AudioInterface_IsPlaying;
    v.setVoiceGain = [](int voice, double gain) { AudioInterface_SetSoundGain(voice, gain, 0); };
    v.createBuffer = [](int size) { return Buffer_Create(size, BUFFER_FAST, 1); };
    v.freeBuffer = Buffer_Free;
    v.fillBuffer = [](int buffer, const void* bytes, int length) {
        IBuffer* b = Buffer_Get(buffer);
        if (!b || length > b->m_size) return false;
        std::memcpy(b->m_data, bytes, size_t(length));
        if (b->m_usedSize < length) b->m_usedSize = length;
        return true;
    };
    v.postEvent = [](const char* type) { AsyncEvent_PostMap(DS_CreateMapFromPairs(1, "type", 0.0, type), 70); };
    v.createPlaneSurface = [](int width, int height, int planes) {
        return GR_Surface_CreateForVideo(width, height, -1, planes);
    };
    v.freeSurface = [](int surface) { GR_Surface_Free(surface, true); };
    v.bindSurfaceTexture = [](int surface) {
        const int texture = GR_Surface_GetTexture(surface);
        if (texture < 0) return false;
        GR_Texture_Bind(texture);
        return true;
    };
    Video_SetServices(v);
}

// The draw phase of a frame: the room between the graphics core's frame
// begin and end (which asks for the swap the host then makes).
void DrawFrame() {
    // Streaming requests move on first thing in the draw phase.
    if (g_pTextureLoadManager) g_pTextureLoadManager->Update();
    if (!g_GraphicsReady) return;
    Start_Frame();
    if (s_roomDraw) s_roomDraw();
    VirtualKey_DrawAll();
    End_Frame(true);
}

// What texture streaming needs of the sprites and the asynchronous events.
void TextureStreaming_InstallServices() {
    TextureSpriteHooks hooks;
    hooks.exists = Sprite_Exists;
    hooks.firstFrameTexture = [](int sprite) -> intptr_t {
        CSprite* s = Sprite_Exists(sprite) ? Sprite_Data(sprite) : nullptr;
        return s ? s->GetFrameTexture(0) : -1;
    };
    TextureLoad_SetSpriteHooks(hooks);
    SpriteLoadHooks load = SpriteLoad_Hooks();
    load.spriteExists = Sprite_Exists;
    load.finishLoad = Sprite_FinishLoadRequest;
    load.postResult = [](const char* fileName, int sprite, int httpStatus, int status) {
        const int32_t map = DS_CreateMapFromPairs(4, "filename", 0.0, fileName, "id", double(sprite), nullptr,
                                                  "http_status", double(httpStatus), nullptr, "status",
                                                  double(status), nullptr);
        AsyncEvent_PostMap(map, kSpriteLoadEventSubtype);
    };
    SpriteLoad_SetHooks(load);
}

// Sprites named by URL download through the HTTP client: sprite_add and
// sprite_replace post their own subtype-60 map when the image is in, while
// sprite_add_ext hands the bytes to its load request, whose manager posts.
// The body of a finished download, or nothing when the transfer failed on
// the way (cut short, over the size limit): part of an image is no image.
int64_t ReceivedBytes(HTTP_REQ_CONTEXT* request) {
    const auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(request);
    return r->m_errorText[0] || r->m_dataLength <= 0 ? 0 : r->m_dataLength;
}

void SpriteDownloads_InstallServices() {
    SpriteHttpHooks h;
    h.getImage = [](const char* url, SpriteHttpRecord* record) {
        Http_SetDebug(true);
        const auto poll = [](HTTP_REQ_CONTEXT* r, void* user, int32_t* map) -> int32_t {
            const SpriteHttpRecord& rec = *static_cast<SpriteHttpRecord*>(user);
            const char* from = r->m_url ? r->m_url : "";
            const int32_t status = Sprite_OnHttpImage(rec, from, r->m_status, r->m_resultBuffer, ReceivedBytes(r));
            *map = DS_CreateMapFromPairs(4, "filename", 0.0, from, "id", double(rec.index), nullptr, "http_status",
                                         double(r->m_status), nullptr, "status", double(status), nullptr);
            return kSpriteLoadEventSubtype;
        };
        const auto cleanup = [](HTTP_REQ_CONTEXT* r) {
            delete static_cast<SpriteHttpRecord*>(r->m_userData);
            r->m_userData = nullptr;
        };
        return Http_Get(url, -1, poll, cleanup, record) != nullptr;
    };
    h.getData = [](const char* url, int requestId) {
        Http_SetDebug(true);
        const auto poll = [](HTTP_REQ_CONTEXT* r, void* user, int32_t*) -> int32_t {
            Sprite_OnHttpData(*static_cast<int*>(user), r->m_status, r->m_resultBuffer, ReceivedBytes(r));
            return -1;
        };
        const auto cleanup = [](HTTP_REQ_CONTEXT* r) {
            delete static_cast<int*>(r->m_userData);
            r->m_userData = nullptr;
        };
        return Http_Get(url, -1, poll, cleanup, new int(requestId)) != nullptr;
    };
    Sprite_SetHttpHooks(h);
}

}  // namespace

void Runner_StartWithoutGame() {
    Variable_BuiltIn_Init();
    // The table exactly as a version-2 game run without "-steam" sees it.
    Builtin_Clear();
    Builtins_InitModuleRows();
    g_GameForm.version2 = true;
    g_RunnerOptions.steam = false;
    // The module rows have just provided every handler: providing them all
    // again (some 2,600 names indexed anew) would change nothing.
    InitKNLFunctions_Provided();
    VmInit();
}

void Runner_InstallWiring() {
    g_GameEndExitCode = 0;
    // The debug overlay: graphics frame bracket, markers, console capture.
    DebugOverlay_Install();
    g_VirtualKeyDrawBegin = DebugDraw_Begin;
    g_VirtualKeyDrawEnd = DebugDraw_End;
    s_extensionsStarted = false;
    // The high-score table is read while the builtins are registered, from
    // the save area of the game the header names.
    g_pfnInitKNLFunctions = [] {
        const GameHeader& h = g_GameForm.header;
        if (h.projectName && *h.projectName) {
            LoadSave_SetGameName(h.projectName);
            Platform_GetSavePrefix();  // made (and announced) before the family texts
        }
        InitKNLFunctions();
    };
    g_RunnerHooks.vmInit = VmInit;
    // The job workers (hardware threads less 2, at least 1) start with the
    // game; every ending stops them (ProcessEnd_Finish).
    // The texture streaming manager starts right after them.
    g_RunnerHooks.startJobs = [] {
        JobManager_StartGlobal();
        TextureLoadManager_Create();
    };
    TextureStreaming_InstallServices();
    SpriteDownloads_InstallServices();

    // Chunk readers of the second pass.
    Extension_Init();
    Sprite_Init();
    Sprite_InstallServices();
    Shader_InstallServices();
    Effects_InstallServices();
    g_EffectServices.spriteFind = [](const char* name) { return int32_t(Sprite_Find(name)); };
    g_EffectServices.spriteTexture = [](int32_t index, TextureTableEntry** texture, int32_t* w, int32_t* h) {
        CSprite* s = Sprite_Exists(index) ? Sprite_Data(index) : nullptr;
        if (!s || s->m_type != SPRITE_BITMAP) return false;
        const TPageEntry* entry = nullptr;
        const int id = GR_Texture_ResolveReference(s->GetFrameTexture(0), &entry);
        if (id < 0 || !GR_Texture_IsReady(id, false, false, false, true)) return false;
        *texture = GR_Texture_Get(id, false, false, false, true);
        *w = s->m_width;
        *h = s->m_height;
        return *texture != nullptr;
    };
    Background_InstallServices();
    Font_InstallServices();
    Room_InstallServices();
    Path_InstallServices();
    // The sound engine is not started in games yet: written games hang at
    Audio_InstallServices();
    InstallVideoServices();
    Wallpaper_Install();
    Sequence_InstallServices();
    Physics_InstallServices();
    Particle_InstallServices();
    g_RunnerHooks.spriteInitTextures = Sprite_InitTextures;
    g_RunnerHooks.backgroundInitTextures = Background_InitTextures;

    // The collector's part of loading.
    if (g_RunnerHooks.chunkReadHeader != ReadHeader) {
        s_prevReadHeader = g_RunnerHooks.chunkReadHeader;
        g_RunnerHooks.chunkReadHeader = ReadHeader;
    }
    if (g_RunnerHooks.loadGameData != WiredLoadGameData) {
        s_prevLoadGameData = g_RunnerHooks.loadGameData;
        g_RunnerHooks.loadGameData = WiredLoadGameData;
    }

    if (g_RunnerHooks.prepareGame != WiredPrepareGame) {
        s_prevPrepareGame = g_RunnerHooks.prepareGame;
        g_RunnerHooks.prepareGame = WiredPrepareGame;
    }
    g_RunnerHooks.variableGlobalInit = Variable_Global_Init;
    // The options file's "Linux" keys of the runner itself.
    g_RunnerHooks.loadOptionsIni = Runner_LoadOptionsIni;
    g_MathEpsilon = 0.00001;

    // The run loop and its draw phase.
    TimeSource_Init();
    Command_ResetGameEndCodes();
    Run_InstallServices();
    g_LayerServices.destroyInstance = RunCommand_Destroy;
    g_LayerServices.fps = [] { return double(RunLoop_TargetRate()); };
    g_RoomServices.setObjectFlags = [](CObject* obj, uint32_t flags) {
        if (obj) obj->m_flags = flags;
    };
    Room_DrawInstall();
    s_roomDraw = g_pfnDrawRoom;
    g_pfnDrawRoom = DrawFrame;
    g_BeginGameHooks.extensionsInit = ExtensionsInit;
    // A game begins with no GPU state left pushed by the one before it.
    g_BeginGameHooks.renderStateReset = [] {
        while (g_States.GetStackDepth() > 0) g_States.PopState(false);
    };
    s_prevRunStart = g_RunnerHooks.runStart;
    g_RunnerHooks.runStart = RunStart;
    s_prevRunEndGame = g_RunnerHooks.runEndGame;
    g_RunnerHooks.runEndGame = RunEndGame;

    // Finalisers by their place in the shutdown order.
    // A rollback session ends first, while the game it saves is whole.
    Runner_SetShutdownHook(2, Rollback_Shutdown);
    Runner_SetShutdownHook(4, [] {
        HighScore_Save();
        HighScore_Free();
    });
    // The builtin table is laid down again by the next pass's load.
    Runner_SetShutdownHook(5, Builtin_Clear);
    Runner_SetShutdownHook(7, [] {
        Room_FreeAll();
        g_DrawCounter = 0;
    });
    Runner_SetShutdownHook(8, [] {
        MPGrid_FreeAll();
        Path_FreeAll();
    });
    Runner_SetShutdownHook(9, Run_FreePersistentInstances);
    // Requests go before the textures they fill.
    Runner_SetShutdownHook(11, TextureLoadManager_Destroy);
    Runner_SetShutdownHook(12, [] {
        TimeSource_Shutdown();
        Sprite_FreeAll();
    });
    Runner_SetShutdownHook(15, Background_FreeAll);
    // Fonts and the default font give their textures back while the device
    // still exists.
    Runner_SetShutdownHook(12, [] {
        Font_Shutdown();
        GR_Text_Shutdown();
    });
    Runner_SetShutdownHook(18, Variable_Global_Free);
    // Surface records (the application surface's among them) go with their
    // textures, so a restarted pass makes its own again.
    Runner_SetShutdownHook(25, GR_Surface_FreeAll);
    // The game's shaders, vertex buffers and formats; the next pass reads
    // its shaders again.
    Runner_SetShutdownHook(24, [] {
        Shader_FreeAll();
        VertexBuffer_FreeAll();
        VertexFormat_FreeAll();
    });
    Runner_SetShutdownHook(29, GC_StopThread);
    // The remote debugger and the profiler join the run loop's hooks last,
    // around what the run loop installed above.
    DebugLink_Install();
    Runner_SetShutdownHook(26, [] {
        Debug_StopServer();
        CProfiler::Get().Shutdown();
    });
}
