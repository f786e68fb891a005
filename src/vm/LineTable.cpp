// Line information of code units: building and searching the line table and
// the per-source line index with its "#line" directives.
#include "vm/LineTable.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MemoryManager.h"
#include "vm/VMBuffer.h"

namespace {
struct LineEntry {
    uint32_t start; // code points from the start of the text
    int32_t line;
    std::string name;
    bool hasName;
};
using LineIndex = std::vector<LineEntry>;

std::unordered_map<const char*, LineIndex*>& Cache() {
    static auto* c = new std::unordered_map<const char*, LineIndex*>();
    return *c;
}

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// "#line name number" at p (the start of a line)?
bool ParseDirective(const char* p, std::string* name, int* number) {
    if (std::strncmp(p, "#line ", 6) != 0) return false;
    p += 6;
    while (*p == ' ' || *p == '\t') p++;
    const char* ns = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
    if (p == ns) return false;
    std::string nm(ns, (size_t)(p - ns));
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) return false;
    *name = nm;
    *number = (int)v;
    return true;
}

const LineIndex& Build(const char* text) {
    auto& c = Cache();
    auto it = c.find(text);
    if (it != c.end()) return *it->second;
    auto* idx = new LineIndex();
    std::string curName;
    bool hasName = false;
    int line = 1;
    auto addLine = [&](const char* at, uint32_t cp, bool first) {
        std::string nm;
        int number;
        if (ParseDirective(at, &nm, &number)) {
            line = number;
            curName = nm;
            hasName = true;
        } else if (!first) {
            line++;
        }
        idx->push_back({cp, line, curName, hasName});
    };
    addLine(text, 0, true);
    uint32_t cp = 0;
    for (const char* p = text; *p; p++) {
        if (!IsCont((unsigned char)*p)) cp++;
        if (*p == '\n') addLine(p + 1, cp, false);
    }
    idx->push_back({0xffffffffu, line + 1, std::string(), false}); // end marker
    c[text] = idx;
    return *idx;
}
} // namespace

const LineTableEntry* LineTable_Find(const VMBuffer* table, int offset) {
    if (!table || !table->m_pWords || table->m_size < 8) return nullptr;
    auto* e = reinterpret_cast<const LineTableEntry*>(table->m_pWords);
    int n = table->m_size / 8;
    int lo = 0, hi = n - 1, found = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if ((int64_t)e[mid].offset <= offset) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found < 0 ? nullptr : &e[found];
}

int LineTable_GetLine(const LineTableEntry* entry, const char* source, char** nameOut) {
    if (nameOut) *nameOut = nullptr;
    if (!entry || !source) return -1;
    const LineIndex& idx = Build(source);
    if (idx.size() < 2) return -1;
    // Entry whose start is at or below the position and whose successor's
    // start is above it.
    int lo = 0, hi = (int)idx.size() - 2, found = 0;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (idx[mid].start <= entry->position) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    const LineEntry& le = idx[found];
    if (nameOut && le.hasName) {
        char* s = static_cast<char*>(KN_ALLOC(le.name.size() + 1));
        std::memcpy(s, le.name.c_str(), le.name.size() + 1);
        *nameOut = s;
    }
    return le.line;
}

const char* LineTable_GetSourceLine(const LineTableEntry* entry, const char* source) {
    static char buf[255];
    if (!entry || !source) return "<unknown source line>";
    // Walk to the entry's position by code points, back to the line start,
    // then copy to the newline or the buffer's end.
    const char* p = source;
    uint32_t cp = 0;
    while (*p && cp < entry->position) {
        p++;
        while (*p && IsCont((unsigned char)*p)) p++;
        cp++;
    }
    const char* ls = p;
    while (ls > source && ls[-1] != '\n') ls--;
    size_t n = 0;
    while (ls[n] && ls[n] != '\n' && ls[n] != '\r' && n < sizeof buf - 1) n++;
    // do not cut a code point in half
    while (n > 0 && ls[n] && IsCont((unsigned char)ls[n])) n--;
    std::memcpy(buf, ls, n);
    buf[n] = 0;
    return buf;
}

void LineTable_Forget(const char* source) {
    auto& c = Cache();
    auto it = c.find(source);
    if (it != c.end()) {
        delete it->second;
        c.erase(it);
    }
}
