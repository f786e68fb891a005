// The allocator's diagnostic trace and the names of allocation sites: a
// binary file of tagged records ("NAME", "EVNT"), inert unless a trace file
// is attached. Kept apart from the allocator, whose paths never touch it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/MemoryManager.h"

namespace {

// Tracing (inert unless a file is attached).
FILE* s_trace = nullptr;
std::vector<std::string>* s_names = nullptr;

void TraceWrite(const char* magic, const char* text, uint32_t len) {
    if (!s_trace) return;
    std::fwrite(magic, 1, 4, s_trace);
    std::fwrite(&len, 4, 1, s_trace);
    std::fwrite(text, 1, len, s_trace);
}

}  // namespace

bool MemoryManager::AttachTraceFile(const char* path) {
    DetachTrace();
    s_trace = std::fopen(path, "ab");
    return s_trace != nullptr;
}

void MemoryManager::DetachTrace() {
    if (s_trace) std::fclose(s_trace);
    s_trace = nullptr;
}

void MemoryManager::TraceEvent(const char* fmt, ...) {
    if (!s_trace) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    uint32_t len = uint32_t(n) > 511 ? 511 : uint32_t(n);
    TraceWrite("EVNT", buf, len);
}

int MemoryManager::FindName(const char* name) {
    if (!s_names || !name) return -1;
    for (size_t i = 0; i < s_names->size(); ++i)
        if ((*s_names)[i] == name) return int(i);
    return -1;
}

int MemoryManager::RegisterName(const char* name) {
    int id = FindName(name);
    if (id >= 0 || !name) return id;
    if (!s_names) s_names = new std::vector<std::string>();
    s_names->emplace_back(name);
    TraceWrite("NAME", name, uint32_t(std::strlen(name)));
    return int(s_names->size() - 1);
}

bool MemoryManager::FindOrAddName(const char* name, int* id) {
    int found = FindName(name);
    if (found >= 0) {
        if (id) *id = found;
        return false;
    }
    int added = RegisterName(name);
    if (id) *id = added;
    return true;
}
