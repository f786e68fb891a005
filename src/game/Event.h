// Event handler records and the texts that name events in error reports and
// the debugger. Dispatch itself belongs to the run loop.
#pragma once
#include <cstdint>

struct CCode;

enum EventType : int32_t {
    ev_create = 0, ev_destroy = 1, ev_alarm = 2, ev_step = 3, ev_collision = 4, ev_keyboard = 5,
    ev_mouse = 6, ev_other = 7, ev_draw = 8, ev_keypress = 9, ev_keyrelease = 10, ev_cleanup = 12,
    ev_gesture = 13, ev_precreate = 14,
};

// The code of one event of an object (or of one timeline moment) and the
// index of the object whose definition holds it. The code unit lives in the
// global code list; destroying the record leaves it there.
struct CEvent {
    CCode* m_code = nullptr;
    int32_t m_owner = -1;

    // actionList: image offset of {u32 action count, u32 action offsets...};
    // the first action's word at byte 32 is the code index (-1: no code).
    // Offsets that leave the image give an event without code. False when
    // the code index names no unit of the file's code (the index is given
    // back): such a handler would quietly run nothing.
    bool Load(const uint8_t* image, uint64_t imageSize, uint64_t actionList, int32_t* missingCode = nullptr);
};

// Texts; the results of the formatted ones stay valid until the next call.
const char* Event_GetDescription(int32_t type, int32_t subtype);
const char* Event_GetName(int32_t type, int32_t subtype);
const char* Event_KeyName(int32_t key);
const char* Event_MouseName(int32_t subtype);
const char* Event_OtherName(int32_t subtype);
const char* Event_AsyncName(int32_t subtype);
const char* Event_StepName(int32_t subtype);

// Makes the code unit of a code index (the interpreter's, so the loader
// installs it before the first game file is read); null: events load
// without code.
extern CCode* (*g_pfnEventCode)(int32_t codeIndex);

// Dispatch state read by the event builtins.
extern int32_t event_object, event_type, event_number;
