// Game options ("OPTN": flags, window colour, game constants) and languages
// ("LANG"): read from the game file and kept for the builtins.
#include "game/Option_Main.h"

#include <cstdlib>
#include <cstring>

#include "core/ScriptArray.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"

// Turns two chunks of the game file into two global tables. Option_Load tells two chunk layouts
// apart by the sign of the first word, fills g_GameOptions, passes the constant list after the
// fixed fields to ReadConstants, and hands some settings on through hooks and g_CopyOnWrite. Hooks
// have to be installed before the load, which calls them as it goes. Language_Load rebuilds
// Language_Table, and Language_Select then moves its current index.
GameOptions g_GameOptions;
LanguageTable Language_Table;
void (*g_pfnOptionWindowColour)(uint32_t colour) = nullptr;
OptionHooks g_OptionHooks;

// Assigning a fresh GameOptions would also reset the three static fields, so they are saved first
// and put back after. K[0] stays false, outside the loop.
void Option_Init() {
    GameOptions& o = g_GameOptions;
    const bool cow = o.arrayCopyOnWrite;
    const int32_t margin = o.sleepMargin;
    const uint32_t colour = o.drawColour;
    o = GameOptions();
    o.arrayCopyOnWrite = cow;
    o.sleepMargin = margin;
    o.drawColour = colour;
    for (int k = 1; k <= 8; k++) o.K[k] = true;
}

void Option_ClearConstants() {
    g_GameOptions.constantNames.clear();
    g_GameOptions.constantValues.clear();
    g_GameOptions.constantCount = 0;
}

namespace {
// Goes over the name/value pairs twice: the first pass applies the two static settings and finds
// the list size, the second fills the lists.
void ReadConstants(const FormView& p, const FormView& img, uint64_t at) {
    GameOptions& o = g_GameOptions;
    uint32_t n = 0;
    if (!p.U32(at, &n)) return;
    // A pair takes 8 bytes, after the 4-byte count. With at = 60 and a chunk of 84 bytes, room is
    // (84 - 60 - 4) / 8 = 2, so a stored count of 5 becomes 2.
    const uint64_t room = (p.size - at - 4) / 8;
    if (n > room) n = (uint32_t)room;  // pairs past the chunk are not there
    int32_t count = (int32_t)n;
    auto pair = [&](uint32_t i, const char** name, const char** value) {
        uint32_t a = 0, b = 0;
        p.U32(at + 4 + 8ull * i, &a);
        p.U32(at + 8 + 8ull * i, &b);
        *name = img.Str(a);
        *value = img.Str(b);
    };
    for (uint32_t i = 0; i < n; i++) {
        const char *name, *value;
        pair(i, &name, &value);
        if (!name) continue;
        if (!std::strcmp(name, "@@SleepMargin")) {
            o.sleepMargin = value ? std::atoi(value) : 0;
            count--;
        } else if (!std::strcmp(name, "@@DrawColour")) {
            o.drawColour = value ? (uint32_t)std::strtoul(value, nullptr, 0) : 0;
            // The option keeps all 32 bits; the hook gets the low 24.
            if (g_OptionHooks.drawColour) g_OptionHooks.drawColour(o.drawColour & 0xFFFFFF);
            count--;
        }
    }
    // Only the two static settings lower the count. Version constants and nameless pairs still
    // hold a place: @@SleepMargin, @@VersionMajor, one nameless pair and two ordinary ones give a
    // count of 4, with two entries filled and two left empty at the end.
    o.constantCount = count;
    o.constantNames.assign((size_t)count, std::string());
    o.constantValues.assign((size_t)count, std::string());
    size_t next = 0;
    for (uint32_t i = 0; i < n; i++) {
        const char *name, *value;
        pair(i, &name, &value);
        if (!name) continue;
        if (!std::strcmp(name, "@@SleepMargin") || !std::strcmp(name, "@@DrawColour")) continue;
        if (!std::strcmp(name, "@@VersionMajor")) o.versionMajor = value ? std::atoi(value) : 0;
        else if (!std::strcmp(name, "@@VersionMinor")) o.versionMinor = value ? std::atoi(value) : 0;
        else if (!std::strcmp(name, "@@VersionBuild")) o.versionBuild = value ? std::atoi(value) : 0;
        else if (!std::strcmp(name, "@@VersionRevision")) o.versionRevision = value ? std::atoi(value) : 0;
        else if (next < o.constantNames.size()) {
            o.constantNames[next] = name;
            o.constantValues[next] = value ? value : "";
            next++;
        }
    }
}
}  // namespace

bool Option_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    GameOptions& o = g_GameOptions;
    FormView p{payload, size}, img{image, imageSize};
    int32_t first = 0;
    if (!p.I32(0, &first)) return false;
    uint32_t w = 0;
    auto word = [&](uint64_t off) -> uint32_t {
        uint32_t x = 0;
        p.U32(off, &x);
        return x;
    };
    const int version = g_GameForm.header.bytecodeVersion;
    // In the other layout the first word is the full-screen flag itself, so a negative value can
    // mark the packed form, which must carry 2 in its second word. Both early returns come before
    // any option is written.
    if (first < 0) {
        if (word(4) != 2) return false;
        uint64_t bits = 0;
        if (p.Has(8, 8)) std::memcpy(&bits, payload + 8, 8);
        auto bit = [&](int b) { return ((bits >> b) & 1) != 0; };
        o.fullScreen = bit(0);
        o.F[1] = bit(1);
        o.F[2] = bit(3);
        o.showCursor = bit(4);
        o.F[3] = bit(5);
        o.F[4] = bit(6);
        o.F[5] = bit(8);
        for (int k = 0; k < 6; k++) o.K[1 + k] = bit(9 + k);
        o.F[6] = bit(15);
        o.K[7] = bit(16);
        o.F[7] = bit(17);
        o.K[8] = bit(18);
        o.F[8] = bit(20);
        o.errorsFatal = bit(21);
        o.F[9] = bit(22);
        if (version >= 5) o.F[10] = bit(23);
        o.F[11] = bit(24);
        o.F[12] = bit(25);
        o.pixelSnapping = bit(27);
        o.sandboxOff = bit(28);
        o.arrayCopyOnWrite = bit(29);
        o.intA = (int32_t)word(16);
        o.windowColour = word(20);
        o.intB2 = (int32_t)word(36);
        o.intC = (int32_t)word(40);
        o.textS = img.Str(word(52));
        // Zero leaves byteB at its earlier value, 255 after Option_Init.
        if ((w = word(56)) != 0) o.byteB = (uint8_t)w;
        ReadConstants(p, img, 60);
    } else {
        o.fullScreen = word(0) != 0;
        o.F[1] = word(4) != 0;
        o.F[2] = word(12) != 0;
        o.showCursor = word(16) != 0;
        o.intA = (int32_t)word(20);
        o.F[3] = word(24) != 0;
        o.F[4] = word(28) != 0;
        o.windowColour = word(32);
        o.F[5] = word(52) != 0;
        o.intB2 = (int32_t)word(56);
        for (int k = 0; k < 6; k++) o.K[1 + k] = word(60 + 4ull * k) != 0;
        o.intC = (int32_t)word(84);
        o.F[6] = word(88) != 0;
        o.K[7] = word(92) != 0;
        o.textS = img.Str(word(104));
        o.F[7] = word(108) != 0;
        if ((w = word(112)) != 0) o.byteB = (uint8_t)w;
        o.K[8] = word(116) != 0;
        o.F[8] = word(124) != 0;
        o.errorsFatal = word(128) != 0;
        o.F[9] = word(132) != 0;
        if (version >= 5) o.F[10] = word(136) != 0;
        // The flags sandboxOff, pixelSnapping and arrayCopyOnWrite are not read from this layout
        // and keep their earlier values, while these two are cleared.
        o.F[11] = o.F[12] = false;
        ReadConstants(p, img, 140);
    }
    // Must follow both layouts, since each sets fullScreen from the file.
    if (g_RunnerOptions.inAWindow) o.fullScreen = false;
    // What the options change elsewhere: error reports, array writes, the
    // window's colour.
    if (g_OptionHooks.errorsFatal) g_OptionHooks.errorsFatal(o.errorsFatal);
    g_CopyOnWrite = o.arrayCopyOnWrite;
    if (g_pfnOptionWindowColour) g_pfnOptionWindowColour(o.windowColour);
    return true;
}

bool Language_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView p{payload, size}, img{image, imageSize};
    LanguageTable& t = Language_Table;
    t = LanguageTable();
    int32_t L = 0, E = 0;
    p.I32(4, &L);
    p.I32(8, &E);
    // Counts must fit in the chunk: each language needs 8 + 4E bytes.
    if (L <= 0 || E <= 0 || !p.Has(12, 4ull * (uint64_t)E) ||
        !p.Has(12 + 4ull * E, (uint64_t)L * (8 + 4ull * (uint64_t)E))) {
        // An empty or short chunk counts as success: the table stays empty and current says that
        // no language is chosen.
        t.current = -1;
        return true;
    }
    uint32_t off;
    t.ids.resize((size_t)E);
    for (int32_t e = 0; e < E; e++) t.ids[(size_t)e] = p.U32(12 + 4ull * e, &off) ? img.Str(off) : nullptr;
    t.languages.resize((size_t)L);
    for (int32_t k = 0; k < L; k++) {
        // Records follow the id list. With L = 2 and E = 3 the ids fill bytes 12 to 23 and a
        // record takes 8 + 12 = 20 bytes, so the languages start at 24 and 44.
        const uint64_t at = 12 + 4ull * E + (uint64_t)k * (8 + 4ull * E);
        Language& lang = t.languages[(size_t)k];
        lang.name = p.U32(at, &off) ? img.Str(off) : nullptr;
        lang.region = p.U32(at + 4, &off) ? img.Str(off) : nullptr;
        lang.texts.resize((size_t)E);
        for (int32_t e = 0; e < E; e++) lang.texts[(size_t)e] = p.U32(at + 8 + 4ull * e, &off) ? img.Str(off) : nullptr;
    }
    t.current = 0;
    return true;
}

void Language_Select(const char* name, const char* region) {
    LanguageTable& t = Language_Table;
    if (!name || !region || t.languages.empty()) return;
    auto eq = [](const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; };
    for (size_t i = 0; i < t.languages.size(); i++)
        if (eq(t.languages[i].name, name) && eq(t.languages[i].region, region)) {
            t.current = (int32_t)i;
            return;
        }
    // Without an exact match, the first language of that name is taken, but a later one with a
    // blank region replaces it. Asking for en/GB among en/US, en/blank and fr/FR picks 0, then 1.
    // An unknown name falls back to language 0.
    int32_t pick = -1;
    for (size_t i = 0; i < t.languages.size(); i++) {
        if (!eq(t.languages[i].name, name)) continue;
        if (pick < 0) pick = (int32_t)i;
        else if (!t.languages[i].region || !*t.languages[i].region) pick = (int32_t)i;
    }
    t.current = pick < 0 ? 0 : pick;
}

int32_t Language_Current() { return Language_Table.current; }
