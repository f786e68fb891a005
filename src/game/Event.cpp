// Event handler records (loading an event's code reference from the game
// file) and the texts that name events in error reports and the debugger.
#include "game/Event.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "game/Object_Class.h"
#include "game/Runner_Form.h"

// Resolves an event's action list to a code unit and turns event numbers into readable text.
// CEvent::Load follows offsets through the game file's image to a code index, then asks
// g_pfnEventCode for the unit. Event_GetDescription and Event_GetName choose by event type and
// pass the subtype to the key, mouse, other, async and step helpers. Fixed texts are literals,
// while composed ones sit in a static string belonging to the function that returned them, so a
// caller that keeps one past the next call must copy it.
int32_t event_object = -1, event_type = -1, event_number = -1;
CCode* (*g_pfnEventCode)(int32_t codeIndex) = nullptr;

// True means the event is usable, with or without code, so a caller has to look at m_code to tell
// the two apart. m_owner is not touched here.
bool CEvent::Load(const uint8_t* image, uint64_t imageSize, uint64_t actionList, int32_t* missingCode) {
    // Cleared first, so every early return leaves an event without code, even when the record is
    // loaded a second time.
    m_code = nullptr;
    FormView v{image, imageSize};
    uint32_t count = 0, action = 0;
    int32_t codeIndex = -1;
    if (!v.U32(actionList, &count) || count == 0) return true;
    // Only the first action is read. For a list at 1000, its offset is the word at 1004, and if
    // that holds 2000, the code index is at 2032. The 64-bit constant keeps the sum from wrapping
    // at 32 bits.
    if (!v.U32(actionList + 4, &action) || !v.I32(action + 32ull, &codeIndex)) return true;
    if (codeIndex == -1) return true;
    // With 10 code offsets, indices 0 to 9 pass, while 10 or -2 is refused and handed back.
    // Without hasCode the index is not checked, and the event loads without code.
    if (g_GameForm.hasCode && (codeIndex < 0 || uint64_t(codeIndex) >= g_GameForm.codeOffsets.size())) {
        if (missingCode) *missingCode = codeIndex;
        return false;
    }
    if (g_GameForm.hasCode && g_pfnEventCode) m_code = g_pfnEventCode(codeIndex);
    return true;
}

namespace {
// Formatted texts live in growing strings (event texts carry object names of
// any length), one per kind, valid until the next call of that kind.
const char* Keep(std::string& slot, std::string text) {
    // The text arrives as a complete string of its own before the slot is overwritten. The pointer
    // returned earlier for the same slot is invalid from here on.
    slot = std::move(text);
    return slot.c_str();
}
// The format must take exactly one int. Text beyond 63 characters would be cut, and the longest
// one used here, the alarm description, needs at most 33.
std::string Fmt(const char* fmt, int n) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, n);
    return b;
}
}  // namespace

// Fixed names come first, then the ranges that are computed from the key code. A code in neither
// gives "<unknown>", as 108 does between the keypad signs.
const char* Event_KeyName(int32_t key) {
    static std::string s;
    switch (key) {
        case 0: return "<no key>";
        case 1: return "<any key>";
        case 8: return "<Backspace>";
        case 9: return "<Tab>";
        case 13: return "<Enter>";
        case 16: return "<Shift>";
        case 17: return "<Ctrl>";
        case 18: return "<Alt>";
        case 27: return "<Escape>";
        case 32: return "<Space>";
        case 33: return "<Page Up>";
        case 34: return "<Page Down>";
        case 35: return "<End>";
        case 36: return "<Home>";
        case 37: return "<Left>";
        case 38: return "<Up>";
        case 39: return "<Right>";
        case 40: return "<Down>";
        case 45: return "<Insert>";
        case 46: return "<Delete>";
        case 106: return "Keypad *";
        case 107: return "Keypad +";
        case 109: return "Keypad -";
        case 110: return "Keypad .";
        case 111: return "Keypad /";
        default: break;
    }
    // Digits and capitals have their character code as key code, so 65 gives "A-key". Lower-case
    // letters must stay out of this test, because their codes overlap the keypad and function
    // keys: 97 is "Keypad-1", not a letter.
    if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) return Keep(s, Fmt("%c-key", key));
    if (key >= 96 && key <= 105) return Keep(s, Fmt("Keypad-%d", key - 96));
    // 112 gives "F1" and 123 gives "F12".
    if (key >= 112 && key <= 123) return Keep(s, Fmt("F%d", key - 111));
    return "<unknown>";
}

const char* Event_MouseName(int32_t n) {
    static std::string s;
    static const char* const fixed[] = {"Left Button",     "Right Button",   "Middle Button",  "No Button",
                                        "Left Pressed",    "Right Pressed",  "Middle Pressed", "Left Released",
                                        "Right Released",  "Middle Released", "Mouse Enter",   "Mouse Leave"};
    // The table is indexed directly by subtype, so its order is part of the numbering and the
    // bound must match its 12 entries.
    if (n >= 0 && n <= 11) return fixed[n];
    switch (n) {
        case 16: return "Joystick 1 Left";
        case 17: return "Joystick 1 Right";
        case 18: return "Joystick 1 Up";
        case 19: return "Joystick 1 Down";
        case 31: return "Joystick 2 Left";
        case 32: return "Joystick 2 Right";
        case 33: return "Joystick 2 Up";
        case 34: return "Joystick 2 Down";
        case 50: return "Glob Left Button";
        case 51: return "Glob Right Button";
        case 52: return "Glob Middle Button";
        case 53: return "Glob Left Pressed";
        case 54: return "Glob Right Pressed";
        case 55: return "Glob Middle Pressed";
        case 56: return "Glob Left Released";
        case 57: return "Glob Right Released";
        case 58: return "Glob Middle Released";
        case 60: return "Mouse Wheel Up";
        case 61: return "Mouse Wheel Down";
        default: break;
    }
    // Buttons count from 1: 21 to 28 are buttons 1 to 8 here, and 36 to 43 are the same for
    // joystick 2 below.
    if (n >= 21 && n <= 28) return Keep(s, Fmt("Joystick 1 Button %d", n - 20));
    if (n >= 36 && n <= 43) return Keep(s, Fmt("Joystick 2 Button %d", n - 35));
    return "<unknown>";
}

const char* Event_OtherName(int32_t n) {
    static std::string s;
    static const char* const fixed[] = {"Outside Room", "Intersect Boundary", "Game Start",     "Game End",
                                        "Room Start",   "Room End",           "No More Lives",  "Animation End",
                                        "End Of Path",  "No More Health"};
    if (n >= 0 && n <= 9) return fixed[n];
    // User events count from 0, so 10 gives "User Defined 0" and 25 gives "User Defined 15". The
    // view ranges below also start at 0.
    if (n >= 10 && n <= 25) return Keep(s, Fmt("User Defined %d", n - 10));
    if (n == 30) return "Close Button";
    if (n >= 40 && n <= 47) return Keep(s, Fmt("Outside View %d", n - 40));
    if (n >= 50 && n <= 57) return Keep(s, Fmt("Boundary View %d", n - 50));
    if (n == 58) return "Animation Update";
    return "<unknown>";
}

// Returns literals only, so its results stay valid for good and need no slot.
const char* Event_AsyncName(int32_t n) {
    switch (n) {
        case 60: return "Image Loaded";
        case 61: return "Sound Loaded";
        case 62: return "HTTP";
        case 63: return "Dialog";
        case 66: return "IAP";
        case 67: return "Cloud";
        case 68: return "Networking";
        case 69: return "Steam";
        case 70: return "Social";
        case 71: return "Push";
        case 72: return "Save-Load";
        case 73: return "Audio Recording";
        case 74: return "Audio Playback";
        case 75: return "System Event";
        case 80: return "Audio Playback Ended";
        default: return "<unknown>";
    }
}

// Subtypes other than 1 and 2 give an empty prefix, so that Event_GetName can put the result
// straight in front of "Step": "Step", "BeginStep" or "EndStep".
const char* Event_StepName(int32_t n) { return n == 1 ? "Begin" : n == 2 ? "End" : ""; }

const char* Event_GetDescription(int32_t type, int32_t sub) {
    static std::string s;
    switch (type) {
        case 0: return "Create Event";
        case 1: return "Destroy Event";
        case 2: return Keep(s, Fmt("Alarm Event for alarm %d", sub));
        case 3: return Keep(s, Fmt(" Step Event%d", sub));
        case 4: {
            // An object without a name adds nothing. The test is needed because a std::string must
            // not be built from a null pointer.
            const char* n = Object_GetName(sub);
            return Keep(s, std::string(" Step Event") + (n ? n : ""));
        }
        case 5: return Keep(s, std::string("Keyboard Event for ") + Event_KeyName(sub) + " Key");
        case 6: return Keep(s, std::string("Mouse Event for ") + Event_MouseName(sub));
        case 7:
            // Type 7 covers two families split by subtype: up to 59 the text comes from
            // Event_OtherName, from 60 on from Event_AsyncName, and a negative subtype is unknown.
            if (sub >= 0 && sub <= 59) return Keep(s, std::string("Other Event: ") + Event_OtherName(sub));
            if (sub > 59) return Keep(s, std::string("Async Event: ") + Event_AsyncName(sub));
            return "<Unknown Event>";
        case 8: return "Draw Event";
        case 9: return Keep(s, std::string("Key Press Event for ") + Event_KeyName(sub) + " Key");
        case 10: return Keep(s, std::string("Key Release Event for ") + Event_KeyName(sub) + " Key");
        case 14: return "PreCreate Event";
        default: return "<Unknown Event>";
    }
}

const char* Event_GetName(int32_t type, int32_t sub) {
    // Separate from the slot in Event_GetDescription, so one error report can hold a description
    // and a name at the same time.
    static std::string s;
    switch (type) {
        case 0: return "Create";
        case 1: return "Destroy";
        case 2: return Keep(s, Fmt("Alarm %d", sub));
        case 3: return Keep(s, std::string(Event_StepName(sub)) + "Step");
        case 4: {
            const char* n = Object_GetName(sub);
            return Keep(s, n ? n : "");
        }
        // Copied into this function's slot, so a later direct call of Event_KeyName does not
        // change a name already handed out.
        case 5: return Keep(s, Event_KeyName(sub));
        case 6: return Keep(s, Event_MouseName(sub));
        case 7:
            if (sub >= 0 && sub <= 58) return Keep(s, Event_OtherName(sub));
            // Needs no copy, unlike the line above, because the async names are literals.
            if (sub >= 60 && sub <= 80) return Event_AsyncName(sub);
            return "<unknown>";
        case 8: return "Draw";
        case 9: return Keep(s, std::string("press ") + Event_KeyName(sub));
        case 10: return Keep(s, std::string("release ") + Event_KeyName(sub));
        case 14: return "PreCreate";
        default: return "<Unknown Event>";
    }
}
