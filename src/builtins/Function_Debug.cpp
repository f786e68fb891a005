// Debug output (show_debug_message and its _ext form), the debug overlay's
// switches, debug_event's named requests and debug_get_callstack. Text goes
// to the main console in pieces of at most 1023 bytes, and to the remote
// debugger's message queue when one is attached.
#include "builtins/Function_Debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/Function_String.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"

// Carries script output to the console and, through g_DebugMessageSink, to an attached debugger.
// The message builtins reduce their arguments to one text, and Debug_PrintValue sends it both
// ways, with PrintFormatted first filling placeholders where there are values. The overlay
// builtins only edit flags and numbers in g_DebugOverlay. debug_event matches a request by prefix,
// then changes a runner switch or reports figures in a result object or on the console. Resource
// figures come from counters that must be installed through Debug_SetResourceCounter beforehand,
// otherwise they read as zero.
DebugMessageSink g_DebugMessageSink = nullptr;

namespace {
// The gate shared by notices and message copies. Testing the sink here is what lets callers invoke
// it without a null check of their own.
bool DebuggerTakesNotes() {
    return g_DebugMessageSink && g_GameForm.version2 && !g_GameForm.header.debuggerDisabled;
}
}  // namespace

void Debug_QueueNotice(int32_t type, const char* format, ...) {
    if (!DebuggerTakesNotes()) return;
    // vsnprintf cuts longer notes to fit and always terminates them. The buffer lives on this
    // stack frame, so a sink that keeps the text must copy it before returning.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_DebugMessageSink(type, text);
}

namespace {

constexpr uint32_t kPropFlags = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
constexpr size_t kConsoleChunk = 1023;

// The debugger copy: only games of the newer format that do not switch the
// debugger off, and only while a debugger is attached.
void ForwardToDebugger(const char* text) {
    // Type 1 marks ordinary debug text. Unlike the console output, the text is handed over whole,
    // not in pieces.
    if (DebuggerTakesNotes()) g_DebugMessageSink(1, text);
}

// "{0}", "{1}", ... replaced by the texts of the values, by the same rule as
// the string builtins' placeholders.
std::string FormatPlaceholders(const char* format, const std::vector<std::string>& values) {
    // These arrays only borrow from the strings in values, which must stay unchanged until
    // formatting is done. The result is copied into a std::string because the builder's buffer
    // ends with this function.
    std::vector<const char*> texts;
    std::vector<int32_t> lengths;
    for (const std::string& v : values) {
        texts.push_back(v.data());
        lengths.push_back(int32_t(v.size()));
    }
    StringBuilder out;
    String_FormatPlaceholders(out, format, int32_t(std::strlen(format)), texts.data(), lengths.data(),
                              int32_t(values.size()));
    return std::string(out.Text(), size_t(out.Length()));
}

}  // namespace

void Debug_PrintText(const char* text, size_t length) {
    // The limit is one byte above the piece size, so a text of exactly 1024 bytes still goes out
    // in one call. A text of 2500 bytes goes out as 1023, 1023 and 454 bytes, with the line end on
    // the last. The strict comparison in the loop leaves at least one byte for that final call.
    if (length > 1024) {
        // Long texts go out in 1023-byte pieces; the last piece ends the line.
        while (length > kConsoleChunk) {
            // The precision bounds the read, so the text needs no terminator, and passing it as an
            // argument keeps percent signs in it from acting as format directives.
            g_pConsole->Output("%.*s", int(kConsoleChunk), text);
            text += kConsoleChunk;
            length -= kConsoleChunk;
        }
    }
    g_pConsole->Output("%.*s\n", int(length), text);
}

// Strings are taken directly, and other kinds go through RValue_ToText, whose buffer is freed here
// once copied. A string value with no text prints an empty line. The local copy serves both the
// console and the debugger.
void Debug_PrintValue(const RValue* value) {
    std::string text;
    if (value->Kind() == VALUE_STRING) {
        if (value->pString && value->pString->text) text.assign(value->pString->text, size_t(value->pString->Length()));
    } else {
        int32_t length = 0;
        char* t = RValue_ToText(value, &length);
        if (t) text.assign(t, size_t(length));
        KN_FREE(t);
    }
    Debug_PrintText(text.data(), text.size());
    ForwardToDebugger(text.c_str());
}

namespace {

// Wraps the finished text in a temporary string value so that it takes the same route as a plain
// message, then releases that value.
void PrintFormatted(const char* format, const std::vector<std::string>& values) {
    std::string text = FormatPlaceholders(format, values);
    RValue v;
    RValue_InitStringN(&v, text.data(), uint32_t(text.size()));
    Debug_PrintValue(&v);
    RValue_Free(&v);
}

void F_ShowDebugMessage(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    // With a single argument, placeholders are not interpreted and the text prints as it stands.
    // If the first argument is not a string, only its own text is printed and the remaining
    // arguments are ignored.
    if (argc == 1 || args[0].Kind() != VALUE_STRING) {
        Debug_PrintValue(&args[0]);
        return;
    }
    // Copied before the other arguments are converted, because the text from Arg_GetString may be
    // temporary. Value i of the script call fills placeholder i - 1, so ("{0} of {1}", 3, 8)
    // prints "3 of 8".
    std::string format = Arg_GetString(args, 0);
    std::vector<std::string> values;
    for (int32_t i = 1; i < argc; ++i) values.emplace_back(Arg_GetString(args, i));
    PrintFormatted(format.c_str(), values);
}

void F_ShowDebugMessageExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1 || args[0].Kind() != VALUE_STRING) {
        Error_Raise("string_build_ext :: argument 0 is not a string");
        return;
    }
    if (argc < 2 || args[1].Kind() != VALUE_ARRAY) {
        Error_Raise("string_build_ext :: argument 1 is not an array");
        return;
    }
    std::string format = RValue_StringText(&args[0]);
    std::vector<std::string> values;
    if (ScriptArray* a = args[1].pArray)
        for (int32_t i = 0; i < a->length; ++i) {
            int32_t length = 0;
            char* t = RValue_ToText(&a->items[i], &length);
            // An item without text still adds an empty string, so later items keep the placeholder
            // numbers that match their array index.
            values.emplace_back(t ? std::string(t, size_t(length)) : std::string());
            KN_FREE(t);
        }
    PrintFormatted(format.c_str(), values);
}

// ---------------------------------------------------------------------------
// The overlay's switches.

bool Present(int32_t argc, RValue* args, int32_t i) { return argc > i && args[i].Kind() != VALUE_UNDEFINED; }

void F_ShowDebugOverlay(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    // Switching on also marks the overlay and its FPS window as collapsed, which argument 1 can
    // then override. Switching off clears only the overlay's own bit, so the other windows keep
    // their flags.
    if (Arg_GetBool(args, 0)) {
        g_DebugOverlay.shown |= kOverlayShown | kOverlayFpsWindow;
        g_DebugOverlay.collapsed |= kOverlayShown | kOverlayFpsWindow;
    } else {
        g_DebugOverlay.shown &= ~kOverlayShown;
    }
    // A missing or undefined optional argument leaves the current setting alone, so scripts can
    // skip one and still pass a later one.
    if (Present(argc, args, 1)) {
        if (Arg_GetBool(args, 1)) g_DebugOverlay.collapsed |= kOverlayShown | kOverlayFpsWindow;
        else g_DebugOverlay.collapsed &= ~kOverlayFpsWindow;
    }
    if (Present(argc, args, 2)) {
        double scale = Arg_GetReal(args, 2);
        // Clamped to 0.5 through 4. NaN fails both comparisons, so the self-comparison catches it
        // and picks 0.5; the alpha below uses the same pattern with 0 as its fallback.
        g_DebugOverlay.scale = scale < 0.5 ? 0.5 : (scale > 4 ? 4 : (scale == scale ? scale : 0.5));
    }
    if (Present(argc, args, 3)) {
        double alpha = Arg_GetReal(args, 3);
        g_DebugOverlay.alpha = alpha < 0 ? 0 : (alpha > 1 ? 1 : (alpha == alpha ? alpha : 0));
    }
}

void F_IsDebugOverlayOpen(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitBool(&r, (g_DebugOverlay.shown & kOverlayShown) != 0);
}

void F_ShowDebugLog(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    // The log window moves together with the overlay's own bit, so show_debug_log(true) also makes
    // is_debug_overlay_open return true, and false closes the overlay too.
    if (Arg_GetBool(args, 0)) g_DebugOverlay.shown |= kOverlayShown | kOverlayLogWindow;
    else g_DebugOverlay.shown &= ~(kOverlayShown | kOverlayLogWindow);
}

// ---------------------------------------------------------------------------
// debug_event.

void AddMemoryFigure(void* context, const char* name, int64_t value) {
    // Callback for the memory report: context must be the result object, and each figure becomes a
    // 64-bit integer property on it.
    static_cast<ZQObjectBase*>(context)->AddInt64(name, value, kPropFlags);
}

ResourceCounter s_resourceCounters[kResourceKindCount] = {};

ResourceCount CountOf(ResourceKind kind) {
    // Zeroed first, so a kind with no counter, or a counter that fills only some members, reports
    // zeros.
    ResourceCount c{0, 0, 0};
    if (s_resourceCounters[kind]) s_resourceCounters[kind](&c);
    return c;
}

// Properties are added to the result in all cases, and quiet only suppresses the console lines. A
// full entry gives three properties, such as listCount, listMaxIndex and listArrayAllocatedSize,
// while surface gives surfaceCount alone. The console labels have their own table, so a new kind
// needs an entry in both.
void ResourceCounts(ZQObjectBase* result, bool quiet) {
    struct Table {
        const char* key;
        ResourceKind kind;
        bool full;  // count, max index and allocated size; else the count alone
    };
    static const Table kTables[] = {
        {"list", kResourceDsList, true},          {"map", kResourceDsMap, true},
        {"queue", kResourceDsQueue, true},        {"grid", kResourceDsGrid, true},
        {"priority", kResourceDsPriority, true},  {"stack", kResourceDsStack, true},
        {"mpGrid", kResourceMpGrid, true},        {"buffer", kResourceBuffer, true},
        {"surface", kResourceSurface, false},     {"audioEmitter", kResourceAudioEmitter, true},
        {"partSystem", kResourcePartSystem, true}, {"partEmitter", kResourcePartEmitter, false},
        {"partType", kResourcePartType, true},    {"timeSource", kResourceTimeSource, false},
        {"sprite", kResourceSprite, false},       {"path", kResourcePath, false},
        {"font", kResourceFont, false},           {"room", kResourceRoom, false},
        {"timeline", kResourceTimeline, false},
    };
    for (const Table& t : kTables) {
        ResourceCount c = CountOf(t.kind);
        std::string k = t.key;
        result->AddReal((k + "Count").c_str(), c.count, kPropFlags);
        if (t.full) {
            result->AddReal((k + "MaxIndex").c_str(), c.maxIndex, kPropFlags);
            result->AddReal((k + "ArrayAllocatedSize").c_str(), c.allocated, kPropFlags);
        }
    }
    CRoom* room = g_CurrentRoom;
    // Without a current room the property is left out rather than set to 0, and the console line
    // for instances is skipped as well.
    if (room) result->AddReal("instanceCount", room->activeList.count, kPropFlags);
    if (quiet) return;
    static const struct {
        const char* label;
        ResourceKind kind;
    } kLines[] = {
        {"DS Lists", kResourceDsList},         {"DS Maps", kResourceDsMap},
        {"DS Queues", kResourceDsQueue},       {"DS Grids", kResourceDsGrid},
        {"DS Priority", kResourceDsPriority},  {"DS Stacks", kResourceDsStack},
        {"MP Grids", kResourceMpGrid},         {"Buffers", kResourceBuffer},
        {"Surfaces", kResourceSurface},        {"Audio Emitters", kResourceAudioEmitter},
        {"Particle Systems", kResourcePartSystem}, {"Particle Emitters", kResourcePartEmitter},
        {"Particle Types", kResourcePartType}, {"Time Sources", kResourceTimeSource},
        {"Sprites", kResourceSprite},          {"Paths", kResourcePath},
        {"Fonts", kResourceFont},              {"Rooms", kResourceRoom},
        {"Timelines", kResourceTimeline},
    };
    g_pConsole->Output("Resource Counts\n");
    for (const auto& l : kLines) g_pConsole->Output("%s: %d\n", l.label, CountOf(l.kind).count);
    if (room) g_pConsole->Output("Instances: %d\n", room->activeList.count);
}

// Walks the current room's active list and writes to the console only. The number printed is the
// position in the list, starting at 0, not an instance id.
void DumpInstances() {
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    int n = 0;
    for (CInstance* i = room->activeList.first; i; i = i->roomNext, ++n) {
        const char* name = i->object ? Object_GetName(i->i_objectindex) : nullptr;
        if (name) g_pConsole->Output("Instance %d of type %s\n", n, name);
        else g_pConsole->Output("Instance %d of unknown type \n", n);
    }
}

// A case-sensitive prefix test, so text after the compared characters is ignored. The counts must
// still tell similar names apart: 15 characters separate MultithreadGCOn from MultithreadGCOff at
// the last one.
bool Starts(const char* text, const char* name, size_t chars) { return std::strncmp(text, name, chars) == 0; }

void F_DebugEvent(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const char* text = argc > 0 ? Arg_GetString(args, 0) : "";
    std::string request = text;  // the argument's text may be a nursery copy
    MemoryManager::TraceEvent("%s", request.c_str());
    // The result is an object whatever the request, and it stays empty for unknown requests and
    // for those that only flip a switch.
    JS_InitObject(&r);
    if (r.Kind() != VALUE_OBJECT || !r.pObj) return;
    ZQObjectBase* result = r.pObj;
    // Keeps the result alive while properties are added, since those additions may allocate and so
    // let a collection run.
    GCRootScope root(result);
    // Only a call with exactly two arguments can be quiet.
    bool quiet = argc == 2 && Arg_GetBool(args, 1);
    const char* t = request.c_str();
    if (Starts(t, "DumpMemory", 6)) {
        MemoryManager::ReportMemory(AddMemoryFigure, result, quiet);
    } else if (Starts(t, "CheckGLError", 12) || Starts(t, "gg_callback", 11) || Starts(t, "glDebug", 7)) {
        // Nothing to do on this runner.
    } else if (Starts(t, "CrashNow", 8)) {
        // A script never stops the process.
        g_pConsole->Output("debug_event :: CrashNow is ignored\n");
    } else if (Starts(t, "VMTraceOn", 9)) {
        VM_SetTrace(true);
    } else if (Starts(t, "VMTraceOff", 10)) {
        VM_SetTrace(false);
    } else if (Starts(t, "VMBadRefsIgnore", 15)) {
        g_VMVariableHooks.allowBadReferences = true;
    } else if (Starts(t, "VMBadRefsCrash", 14)) {
        g_VMVariableHooks.allowBadReferences = false;
    } else if (Starts(t, "MultithreadGCOn", 15)) {
        GC_SetThreadModeRequested(true);
    } else if (Starts(t, "MultithreadGCOff", 15)) {
        GC_SetThreadModeRequested(false);
    } else if (Starts(t, "OutputDebugOn", 13)) {
        g_RunnerOptions.outputDebugString = true;
    } else if (Starts(t, "OutputDebugOff", 14)) {
        g_RunnerOptions.outputDebugString = false;
    } else if (Starts(t, "BreakOnError", 12)) {
        // Recorded nowhere: no part of the runner breaks on errors.
    } else if (Starts(t, "ResourceCounts", 14)) {
        ResourceCounts(result, quiet);
    } else if (Starts(t, "DumpInstances", 10)) {
        DumpInstances();
    } else if (Starts(t, "GetUsedMem", 10)) {
        // A fixed -1 in place of a measurement, so scripts that read usedMem still find the
        // property.
        result->AddReal("usedMem", -1, kPropFlags);
    }
    // Sent after the request has been handled, whether or not it was recognised.
    ForwardToDebugger(request.c_str());
}

// ---------------------------------------------------------------------------
// debug_get_callstack.

void F_DebugGetCallstack(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    int32_t max = argc > 0 ? Arg_GetInt32(args, 0) : 100;
    // A negative limit becomes 0, which still yields an array with one cell holding 0. Without an
    // argument the limit is 100.
    if (max < 0) max = 0;
    std::vector<std::string> entries;
    int32_t total = VM_GetCallStackEntries(
        max, [](void* ctx, const char* text) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text); },
        &entries);
    // The total may exceed the limit, so it is capped here. Three frames under the default limit
    // give an array of length 4: three texts and the closing 0.
    int32_t n = total < max ? total : max;
    ScriptArray* a = Array_Create();
    if (!a) return;
    a->owner = g_ArrayOwner;
    // r receives the array before it is resized, so if the resize fails the script still gets an
    // array.
    RValue_InitArray(&r, a);
    // The cells are cleared (the number 0), so the last one stays 0.
    if (!Array_SetLength(a, n + 1)) return;
    for (int32_t i = 0; i < n && size_t(i) < entries.size(); ++i) RValue_InitString(&a->items[i], entries[size_t(i)].c_str());
}

const BuiltinImpl kFunctionDebugImpls[] = {
    {"show_debug_message", F_ShowDebugMessage},
    {"show_debug_message_ext", F_ShowDebugMessageExt},
    {"show_debug_overlay", F_ShowDebugOverlay},
    {"is_debug_overlay_open", F_IsDebugOverlayOpen},
    {"show_debug_log", F_ShowDebugLog},
    {"debug_event", F_DebugEvent},
    {"debug_get_callstack", F_DebugGetCallstack},
};

}  // namespace

void Debug_SetResourceCounter(ResourceKind kind, ResourceCounter counter) {
    // The kind indexes the table directly, so values outside it are ignored. A later call replaces
    // the earlier counter, and null removes it, after which the kind counts as zero.
    if (kind >= 0 && kind < kResourceKindCount) s_resourceCounters[kind] = counter;
}

void Debug_ProvideBuiltins() { Builtin_Provide(kFunctionDebugImpls); }
