// The game data file as the model holds it: the FORM container's image with
// its bounds-checked view, the header's facts and what the loader kept
// (g_GameForm), the fatal-load report and the table that hands each chunk to
// its reader. Every offset the file holds is checked against the image
// before it is followed; a bad file ends with a message, never a stray read.
// The loader itself (the two passes, the code fix-ups) is the top floor's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class IniFile;

// A reader of one chunk: payload (inside the image), its size, the image.
// False reports a failed chunk.
using ChunkReaderFn = bool (*)(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);

// Bounds-checked access to the game file image.
struct FormView {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    bool Has(uint64_t off, uint64_t len) const { return base && off <= size && len <= size - off; }
    bool U32(uint64_t off, uint32_t* v) const;
    bool I32(uint64_t off, int32_t* v) const;
    // The NUL-terminated text at off; null for 0, out of range or unterminated.
    const char* Str(uint64_t off) const;
};

struct GameHeader {
    bool present = false;
    bool debuggerDisabled = false;
    int bytecodeVersion = 0;
    const char* configName = "Default";
    uint32_t lastObjectId = 0, lastTileId = 0;
    uint32_t gameId = 0;
    uint8_t gameGuid[16] = {};
    const char* projectName = "";
    uint32_t majorVersion = 0;
    uint32_t windowWidth = 0, windowHeight = 0;
    uint32_t infoFlags = 0;
    int windowMode = 0;
    bool steamFlag = false, extensionFlag = false;
    const char* displayName = "";
    uint64_t functionFlags = ~0ull;
    uint32_t debuggerPort = 0;
    std::vector<int32_t> roomOrder;
    float gameSpeed = 0;  // 0: none in the file
};

// Info-flags bit: the application surface keeps its aspect ratio in the window.
constexpr unsigned kInfoFlagKeepAspect = 0x10;

// What the loader keeps for the run (valid until RunnerFreeGameData).
struct GameForm {
    uint8_t* image = nullptr;
    uint32_t size = 0;
    GameHeader header;
    bool newCodeFormat = false;
    bool version2 = false;
    bool hasCode = false;
    bool failed = false;  // a fatal load error was reported
    std::vector<uint32_t> codeOffsets;
    uint64_t codeChunkStart = 0, codeChunkEnd = 0;  // payload range of CODE
    std::vector<uint32_t> stringOffsets;
    std::vector<uint32_t> stringTexts;  // offsets of the texts themselves, sorted
    std::vector<const uint8_t*> stringEntries;  // each: u32 length, text, NUL
    uint8_t* vari = nullptr;
    uint32_t variWords = 0;
    std::vector<int32_t> globalInitCodes;  // GLOB
    std::vector<int32_t> gameEndCodes;     // KNEN
    std::vector<std::string> features;     // FEAT
    uint8_t* debugImage = nullptr;         // the side file (owned, memory manager)
    uint32_t debugSize = 0;
    std::vector<const uint8_t*> lineTables;  // by code index, null: none
    std::vector<const char*> lineSources;    // source texts in the side file, by code index
    std::vector<const char*> instanceNames;  // the side file's instance-name table (INST), null: none
    bool someObjectManaged = false;
    bool objectSpriteMarker = false;
    FormView View() const { return FormView{image, size}; }
};
extern GameForm g_GameForm;

// A load failure that ends the process: the handler the loader installs
// (Form_DefaultFatal) reports the message as a runtime error and the process
// exits with status 1; with none installed the message goes to the console
// and the process exits with status 1. Tests install their own handler (it
// may return; the loader then stops and reports failure).
using FormFatalFn = void (*)(const char* message);
extern FormFatalFn g_pfnFormFatal;
void Form_Fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True when off is the text of an entry of the string table (a name field
// that points anywhere else is damaged), or when the file has no table.
bool Form_IsStringText(uint32_t off);

// Registers a chunk's reader for the second pass (subsystems join with this);
// the id is four letters. Ids that have no reader yet are kept and ignored.
void Chunk_SetReader(const char* id, ChunkReaderFn fn);
ChunkReaderFn Chunk_GetReader(const char* id);
// The reader of the chunk id (four bytes) in *reader; false when the id names
// no chunk this runner knows (a known chunk may have no reader: null).
bool Chunk_Find(const uint8_t* id, ChunkReaderFn* reader);
// Called when the header chunk is met in the first pass (builtin registration).
extern void (*g_pfnInitKNLFunctions)();

// options.ini beside the game: section "Linux" keys.
struct RunnerIniOptions {
    bool debug = false, trace = false, newDebugger = false;
    std::string debugIP;
    int debugPort = 0;
};
extern RunnerIniOptions g_RunnerIniOptions;
void Runner_LoadOptionsIni(IniFile* ini);
// The ".zqdebug" path of a game file path (extension from the last '.').
std::string Form_DebugFilePath(const std::string& gamePath);
