// The game data file as the model keeps it: the bounds-checked view of the
// image, what the loader took from it (g_GameForm), the fatal-load report, the
// table that hands each chunk to its reader (with the readers of the model's
// own chunks) and the "Linux" keys of options.ini.
#include "game/Runner_Form.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/IniFile.h"
#include "core/ProcessEnd.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Option_Main.h"
#include "game/TagManager.h"
#include "game/TimeLine_Main.h"

// Turns raw bytes of the game file into checked values and keeps the table that decides which
// function parses which chunk. Chunk_Find looks an id up and yields its reader; the readers here
// fill g_GameForm or pass the payload on to a subsystem's Load function. A reader set with
// Chunk_SetReader takes effect for lookups made after it. Damage is reported by returning false or
// through Form_Fatal, which also sets g_GameForm.failed.
GameForm g_GameForm;
KN_STARTUP_WRITTEN RunnerIniOptions g_RunnerIniOptions;
void (*g_pfnInitKNLFunctions)() = nullptr;


FormFatalFn g_pfnFormFatal = nullptr;

// Copies the bytes instead of casting the pointer, since an offset in the file need not be
// aligned. On failure *v keeps its old value, so a caller that ignores the result must preset it.
bool FormView::U32(uint64_t off, uint32_t* v) const {
    if (!Has(off, 4)) return false;
    std::memcpy(v, base + off, 4);
    return true;
}
bool FormView::I32(uint64_t off, int32_t* v) const {
    if (!Has(off, 4)) return false;
    std::memcpy(v, base + off, 4);
    return true;
}
// The search for the NUL stops at the end of the image, so a returned text can be read with the
// usual string functions. It points into the image and lives no longer than that.
const char* FormView::Str(uint64_t off) const {    if (off == 0 || !base || off >= size) return nullptr;
    if (!std::memchr(base + off, 0, size - off)) return nullptr;
    return reinterpret_cast<const char*>(base + off);
}

void Form_Fatal(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Set before the handler runs, so that the failure is on record even when a handler returns.
    g_GameForm.failed = true;
    if (g_pfnFormFatal) {
        g_pfnFormFatal(buf);
        return;
    }
    // No report installed yet (the loader installs its own): the message and
    // status 1 all the same.
    g_pConsole->Output("%s", buf);
    ProcessEnd_Exit(1);
}

namespace {

struct ChunkEntry {
    char id[5];
    ChunkReaderFn fn;
    bool known;  // a chunk this runner recognises (with or without a reader)
};

bool ReadNothing(uint8_t*, uint32_t, uint8_t*, uint32_t) { return true; }

// Reads a count and that many code indices into out. With size 12 the count must be 2, since (12 -
// 4) / 4 = 2; 1 and 3 are refused. A size below 4 already fails at the count, so size - 4 cannot
// wrap. When the game has code, codeOffsets must be filled before this runs. On failure out may
// hold the entries read so far.
bool ReadList(uint8_t* payload, uint32_t size, std::vector<int32_t>* out) {
    out->clear();
    FormView v{payload, size};
    uint32_t n;
    if (!v.U32(0, &n)) return false;
    // The list is the whole chunk: a count past it, or one that leaves
    // words of it unread (a count damaged down), is damage.
    if (n != (size - 4) / 4 || size % 4) return false;
    out->reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        int32_t c;
        v.I32(4 + 4ull * i, &c);
        // Each names a unit of the code chunk; any other would run nothing,
        // or another unit.
        if (g_GameForm.hasCode && (c < 0 || uint32_t(c) >= g_GameForm.codeOffsets.size())) return false;
        out->push_back(c);
    }
    return true;
}

bool ReadGlob(uint8_t* p, uint32_t s, uint8_t*, uint32_t) { return ReadList(p, s, &g_GameForm.globalInitCodes); }
bool ReadKnen(uint8_t* p, uint32_t s, uint8_t*, uint32_t) { return ReadList(p, s, &g_GameForm.gameEndCodes); }

bool ReadFeat(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    FormView v{p, s}, img{image, imageSize};
    g_GameForm.features.clear();
    uint32_t n;
    if (!v.U32(0, &n)) return true;
    // Stops at the count or at the end of the payload, whichever comes first: with s = 12 the
    // entries 0 and 1 fit, while i = 2 would need 16 bytes.
    for (uint32_t i = 0; i < n && 4 + 4ull * i + 4 <= s; i++) {
        uint32_t off;
        v.U32(4 + 4ull * i, &off);
        if (const char* t = img.Str(off)) g_GameForm.features.emplace_back(t);
    }
    return true;
}

bool ReadNine(uint8_t*, uint32_t, uint8_t*, uint32_t) {
    g_pConsole->Output("Nine-slice resource type not handled yet\n");
    return true;
}

bool ReadOptn(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return Option_Load(p, s, image, imageSize);
}
bool ReadLang(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return Language_Load(p, s, image, imageSize);
}
bool ReadTmln(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return TimeLine_Load(p, s, image, imageSize);
}
bool ReadObjt(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return Object_Load(p, s, image, imageSize);
}
bool ReadTags(uint8_t* p, uint32_t s, uint8_t* image, uint32_t imageSize) {
    return TagManager_Load(p, s, image, imageSize);
}

// ReadNothing accepts a chunk without parsing it; null means that no reader is set yet.
// Chunk_SetReader fills existing entries and cannot add an id that is missing here.
ChunkEntry s_chunks[] = {
    {"GEN8", nullptr, true},  {"OPTN", ReadOptn, true},    {"LANG", ReadLang, true},
    {"EXTN", ReadNothing, true},  {"STRG", ReadNothing, true}, {"VARI", ReadNothing, true},
    {"DAFL", ReadNothing, true},  {"HELP", ReadNothing, true}, {"RASP", ReadNothing, true},
    {"PSPS", ReadNothing, true},  {"STAT", ReadNothing, true}, {"SOND", nullptr, true},
    {"AGRP", nullptr, true},      {"AUDO", nullptr, true},     {"SPRT", nullptr, true},
    {"BGND", nullptr, true},      {"FONT", nullptr, true},     {"PATH", nullptr, true},
    {"SCPT", nullptr, true},     {"GLOB", ReadGlob, true},    {"KNEN", ReadKnen, true},
    {"SHDR", nullptr, true},      {"TMLN", ReadTmln, true},    {"OBJT", ReadObjt, true},
    {"ROOM", nullptr, true},      {"TPAG", nullptr, true},     {"TXTR", nullptr, true},
    {"TGIN", nullptr, true},      {"EMBI", nullptr, true},     {"CODE", nullptr, true},
    {"FUNC", nullptr, true}, {"FEDS", nullptr, true},    {"TAGS", ReadTags, true},
    {"SEQN", nullptr, true},      {"ACRV", nullptr, true},     {"PSYS", nullptr, true},
    {"PSEM", nullptr, true},      {"FEAT", ReadFeat, true},    {"NINE", ReadNine, true},
};

// Compares exactly four bytes, so id may point straight into the file, where no NUL follows it.
ChunkEntry* FindChunk(const uint8_t* id) {
    for (ChunkEntry& e : s_chunks)
        if (std::memcmp(e.id, id, 4) == 0) return &e;
    return nullptr;
}

}  // namespace

bool Form_IsStringText(uint32_t off) {
    const std::vector<uint32_t>& texts = g_GameForm.stringTexts;
    if (g_GameForm.stringOffsets.empty()) return true;
    // Needs stringTexts in ascending order. An offset into the middle of a text does not match.
    return std::binary_search(texts.begin(), texts.end(), off);
}

void Chunk_SetReader(const char* id, ChunkReaderFn fn) {
    if (!id || std::strlen(id) != 4) return;
    if (ChunkEntry* e = FindChunk(reinterpret_cast<const uint8_t*>(id))) e->fn = fn;
}

ChunkReaderFn Chunk_GetReader(const char* id) {
    if (!id || std::strlen(id) != 4) return nullptr;
    const ChunkEntry* e = FindChunk(reinterpret_cast<const uint8_t*>(id));
    return e ? e->fn : nullptr;
}

bool Chunk_Find(const uint8_t* id, ChunkReaderFn* reader) {
    const ChunkEntry* e = FindChunk(id);
    if (!e) return false;
    *reader = e->fn;
    return true;
}

// These keys can switch an option on but not off: a 0 or a missing key leaves the value it already
// had.
void Runner_LoadOptionsIni(IniFile* ini) {
    RunnerIniOptions& o = g_RunnerIniOptions;
    if (!ini) return;
    if (ini->ReadInt("Linux", "Debug", 0) != 0) {
        o.debug = true;
        g_RunnerOptions.debug = true;
    }
    if (ini->ReadInt("Linux", "Trace", 0) != 0) o.trace = true;
    if (ini->ReadInt("Linux", "NewDebugger", 0) != 0) o.newDebugger = true;
    if (const char* ip = ini->ReadString("Linux", "debugIP", nullptr)) {
        std::string s = ip;
        // Splits at the last colon: "host:6502" gives debugIP "host" and port 6502 and turns
        // newDebugger on, while "host:x" gives port 0 through atoi and leaves newDebugger alone.
        const size_t colon = s.rfind(':');
        if (colon != std::string::npos) {
            o.debugIP = s.substr(0, colon);
            o.debugPort = std::atoi(s.c_str() + colon + 1);
            if (o.debugPort) o.newDebugger = true;
        } else {
            o.debugIP = s;
        }
        g_pConsole->Output("debugIP=%s Port=%d\n", o.debugIP.c_str(), o.debugPort);
    }
}

std::string Form_DebugFilePath(const std::string& gamePath) {
    const size_t slash = gamePath.find_last_of('/');
    const size_t dot = gamePath.rfind('.');
    // A dot before the last slash belongs to a directory, not to an extension: "a.b/data" becomes
    // "a.b/data.zqdebug" and is not cut at "a".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return gamePath + ".zqdebug";
    return gamePath.substr(0, dot) + ".zqdebug";
}
