// Script-built debug views: a view is an overlay window of collapsible
// sections, a section holds controls bound to debug references that are read
// and written back every frame the overlay draws them. The dbg_ builtins
// make and delete them. Main thread only.
#pragma once
#include <cstdint>

#include "core/RValue.h"

struct DebugRef;

class DBGControl {
public:
    DBGControl* next = nullptr;
    DBGControl* prev = nullptr;
    int32_t fullWidth = 0;   // 1: drawn across the whole width, 0: label and widget
    int32_t id = 0;          // GUI id scope, from one counter
    int32_t columnMask = 1;
    char* label = nullptr;   // owned
    DebugRef* ref = nullptr; // not owned

    DBGControl(DebugRef* r, const char* text);
    virtual ~DBGControl();
    virtual void Draw() = 0;
};

class DBGSection : public DBGControl {
public:
    DBGControl* first = nullptr;
    DBGControl* last = nullptr;
    explicit DBGSection(const char* name) : DBGControl(nullptr, name) {}
    ~DBGSection() override;
    void Draw() override;
    void Add(DBGControl* c);
};

class DBGView : public DBGControl {
public:
    bool visible = true;
    bool collapsed = false;
    int32_t x = -1, y = -1, width = 500, height = 400;
    DBGSection* first = nullptr;
    DBGSection* last = nullptr;
    explicit DBGView(const char* name) : DBGControl(nullptr, name) {}
    ~DBGView() override;
    void Draw() override;
    bool Remove(DBGSection* s);
};

// A history line of the console (its label is the command as typed).
class LogText : public DBGControl {
public:
    explicit LogText(const char* text) : DBGControl(nullptr, text) {}
    void Draw() override {}
};

// The view list the DebugView window draws, first to last.
DBGView* DebugViews_First();
void DebugViews_DrawAll();
// Deletes every view (tests).
void DebugViews_Clear();
// Parses a drop-down choices ("a:5,b,c:10"): labels and their values.
int32_t DebugViews_ParseChoices(const char* choices, char*** labels, int64_t** values);

void DebugViews_ProvideBuiltins();
