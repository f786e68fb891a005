// Debug output, the debug overlay's switches, debug_event and
// debug_get_callstack.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/DebugOverlayState.h"

struct RValue;

// Installed by the remote debugger link while a debugger is attached:
// receives debug texts (message type 1). Null: nothing is forwarded.
using DebugMessageSink = void (*)(int32_t type, const char* text);
extern DebugMessageSink g_DebugMessageSink;
// Queues a formatted note (at most 511 characters) of the type for the
// debugger: only for games of the newer format that do not switch the
// debugger off, and only while one is attached.
void Debug_QueueNotice(int32_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text form of a value on the console (1023-byte pieces for texts over
// 1024 bytes, the last followed by a line end), and to the debugger.
void Debug_PrintValue(const RValue* value);
void Debug_PrintText(const char* text, size_t length);

// Table counts that debug_event("ResourceCounts") reports. Each table's
// owner installs its counter; a table without one counts as empty.
enum ResourceKind : int32_t {
    kResourceDsList, kResourceDsMap, kResourceDsQueue, kResourceDsGrid, kResourceDsPriority, kResourceDsStack,
    kResourceMpGrid, kResourceBuffer, kResourceSurface, kResourceAudioEmitter, kResourcePartSystem,
    kResourcePartEmitter, kResourcePartType, kResourceTimeSource, kResourceSprite, kResourcePath, kResourceFont,
    kResourceRoom, kResourceTimeline, kResourceKindCount
};
struct ResourceCount {
    int32_t count;     // live entries
    int32_t maxIndex;  // last used index
    int32_t allocated; // slot-array size
};
using ResourceCounter = void (*)(ResourceCount* out);
void Debug_SetResourceCounter(ResourceKind kind, ResourceCounter counter);

void Debug_ProvideBuiltins();
