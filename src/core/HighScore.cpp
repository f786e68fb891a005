// The ten-place high-score table: places, names, the "hiscore.dat"
// reader and writer over the save area.
#include "core/HighScore.h"

#include <cstring>

#include "core/MemoryManager.h"
#include "core/SaveArea.h"

namespace {

// Keeps ten scores and their names in one file-wide table and converts that table to and from a
// byte image. Names are heap copies owned by the table, so replacing one means freeing the old
// copy. Adding a score sets the dirty flag, and saving does nothing while the flag is clear.
// Loading fills a scratch table first and moves it into the real one once reading has ended
// without truncation, then clears the flag.
struct HighScoreEntry {
    char* name;
    int32_t score;
};

// Entry 0 keeps only the default name; 1..10 are the places, 1 the best.
const char* const kDefaultName = "<nobody>";
HighScoreEntry s_table[kHighScorePlaces + 1];
bool s_dirty = false;

const char* const kFileName = "hiscore.dat";
const int kMaxNameLength = 256;

// Returns a NUL-terminated heap copy of n bytes, or null when allocation fails. The source needs
// no terminator, so the loader can pass a name straight out of the image.
char* CopyName(const char* name, size_t n) {
    char* s = static_cast<char*>(KN_ALLOC(n + 1));
    if (!s) return nullptr;
    if (n) std::memcpy(s, name, n);
    s[n] = '\0';
    return s;
}

char* CopyName(const char* name) { return CopyName(name ? name : "", name ? std::strlen(name) : 0); }

// Takes ownership of the pointer, which must be null or come from KN_ALLOC, as CopyName's result
// does.
void SetName(int place, char* owned) {
    if (s_table[place].name) KN_FREE(s_table[place].name);
    s_table[place].name = owned;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void HighScore_Clear() {
    for (int p = 1; p <= kHighScorePlaces; ++p) {
        SetName(p, CopyName(kDefaultName));
        s_table[p].score = 0;
    }
}

void HighScore_Add(const char* name, int32_t score) {
    // With 90, 70, 70, 50 in the first places, a new 70 lands at place 4.
    int p = 1;
    while (p <= kHighScorePlaces && s_table[p].score >= score) ++p;
    if (p > kHighScorePlaces) return;
    // The last entry drops out, so its name is freed before the shift overwrites the pointer.
    if (s_table[kHighScorePlaces].name) KN_FREE(s_table[kHighScorePlaces].name);
    for (int i = kHighScorePlaces; i > p; --i) s_table[i] = s_table[i - 1];
    // After a shift, places p and p + 1 hold the same name pointer. SetName would free a name
    // still in use, so the field is assigned directly.
    s_table[p].name = CopyName(name);
    s_table[p].score = score;
    s_dirty = true;
}

void HighScore_Set(int place, const char* name, int32_t score) {
    if (place < 1 || place > kHighScorePlaces) return;
    SetName(place, CopyName(name));
    s_table[place].score = score;
}

int32_t HighScore_GetValue(int place) {
    if (place < 1 || place > kHighScorePlaces) return 0;
    return s_table[place].score;
}

const char* HighScore_GetName(int place) {
    if (place < 1 || place > kHighScorePlaces) return nullptr;
    return s_table[place].name;
}

bool HighScore_IsDirty() { return s_dirty; }

std::vector<uint8_t> HighScore_SaveToBytes() {
    std::vector<uint8_t> out = {'H', 'I', 'S', 'C'};
    PutU32(out, 0);  // size, filled in below
    for (int p = 1; p <= kHighScorePlaces; ++p) {
        const char* name = s_table[p].name;
        uint32_t n = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
        PutU32(out, n);
        // Each entry starts on a multiple of 4, so padding the whole image equals padding the name
        // alone, as the loader assumes.
        out.insert(out.end(), name, name + n);
        while (out.size() % 4 != 0) out.push_back(0xF0);
        PutU32(out, static_cast<uint32_t>(s_table[p].score));
    }
    uint32_t size = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    return out;
}

bool HighScore_LoadFromBytes(const uint8_t* data, int64_t size) {
    if (data == nullptr || size < 8 || std::memcmp(data, "HISC", 4) != 0) return false;
    if (static_cast<int64_t>(GetU32(data + 4)) > size) return false;
    // Read into a scratch table first so a truncated file changes nothing.
    struct Read {
        bool present;
        char* name;
        int32_t score;
    } read[kHighScorePlaces + 1] = {};
    int64_t pos = 8;
    bool truncated = false;
    for (int p = 1; p <= kHighScorePlaces; ++p) {
        if (pos + 4 > size) {
            truncated = true;
            break;
        }
        uint32_t n = GetU32(data + pos);
        if (n > static_cast<uint32_t>(kMaxNameLength)) break;  // ends the reading; the rest stay as they were
        // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
        int64_t padded = (static_cast<int64_t>(n) + 3) & ~int64_t(3);
        // Checks length, padded name and score together before moving pos.
        if (pos + 4 + padded + 4 > size) {
            truncated = true;
            break;
        }
        pos += 4;
        read[p].name = n ? CopyName(reinterpret_cast<const char*>(data + pos), n) : nullptr;
        pos += padded;
        read[p].score = static_cast<int32_t>(GetU32(data + pos));
        pos += 4;
        read[p].present = true;
    }
    if (truncated) {
        // Names copied so far belong to the scratch table alone and must be freed here.
        for (auto& r : read)
            if (r.name) KN_FREE(r.name);
        return false;
    }
    for (int p = 1; p <= kHighScorePlaces; ++p) {
        if (!read[p].present) continue;
        // Ownership of the scratch name passes to the table.
        SetName(p, read[p].name);
        s_table[p].score = read[p].score;
    }
    s_dirty = false;
    return true;
}

void HighScore_Load() {
    int size = 0;
    char* bytes = SaveArea_ReadSaveFile(kFileName, &size);
    if (!bytes) return;
    HighScore_LoadFromBytes(reinterpret_cast<const uint8_t*>(bytes), size);
    KN_FREE(bytes);
}

void HighScore_Save() {
    if (!s_dirty) return;
    std::vector<uint8_t> bytes = HighScore_SaveToBytes();
    SaveArea_WriteSaveFile(kFileName, bytes.data(), static_cast<int>(bytes.size()));
    s_dirty = false;
}

void HighScore_Free() {
    for (int p = 1; p <= kHighScorePlaces; ++p) SetName(p, nullptr);
}
