// Saved games as the floors below see them: the whole game state written
// into a buffer or a file at once, and loads queued for the start of the
// next frame. Writing and loading are the run loop's: these are thin
// forwards through g_SaveGameHooks, which the run loop fills when it installs
// its services (start-up).
#pragma once
#include <cstdint>

class IBuffer;

constexpr int32_t kSaveGameVersion = 852;

// The run loop's save and load entries (null: nothing is written or
// queued, false).
struct SaveGameHooks {
    bool (*save)(IBuffer* buffer) = nullptr;
    bool (*saveFile)(const char* name) = nullptr;
    bool (*queueLoadBuffer)(IBuffer* buffer) = nullptr;
    bool (*queueLoadFile)(const char* name) = nullptr;
};
extern SaveGameHooks g_SaveGameHooks;

// Writes the saved-game stream from the buffer's cursor.
inline bool Command_SaveGame(IBuffer* buffer) { return g_SaveGameHooks.save && g_SaveGameHooks.save(buffer); }
// Into the named file of the save area. False when it cannot be written.
inline bool Command_SaveGameFile(const char* name) {
    return g_SaveGameHooks.saveFile && g_SaveGameHooks.saveFile(name);
}
// Queues a load of the buffer (not owned; it must live until the load).
inline bool Command_QueueLoadGameBuffer(IBuffer* buffer) {
    return g_SaveGameHooks.queueLoadBuffer && g_SaveGameHooks.queueLoadBuffer(buffer);
}
// Reads the named save (save area first, then the bundle) and queues it.
inline bool Command_QueueLoadGameFile(const char* name) {
    return g_SaveGameHooks.queueLoadFile && g_SaveGameHooks.queueLoadFile(name);
}
