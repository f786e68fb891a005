// Script-built debug views, sections and controls, and the dbg_ builtins.
// Controls read their reference every frame and write an edited value back
// at once; a reference that cannot be read draws its widget disabled.
#include "debug/DebugViews.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/Function_Debug.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "debug/DebugOverlay.h"
#include "debug/DebugRef.h"
#include "debug/DebugWindows.h"
#include "linux/Support_FileM.h"
#include "game/Run_Main.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "sprite/Sprite_Main.h"
#include "sprite/Sprite_Class.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"

namespace {

// An owned copy (memory manager); null becomes the empty text.
char* OwnedCopy(const char* t) { return MemoryManager_Strdup(t ? t : ""); }

// Ends of the doubly linked view list. Both are null when the list is empty, and code that links
// or unlinks a view has to keep them in step, because new views are appended at s_lastView and
// drawing starts from s_firstView.
DBGView* s_firstView = nullptr;
DBGView* s_lastView = nullptr;
// Gives each dbg_button made from a method value its own global variable name, so that a later
// button does not replace the method of an earlier one.
int32_t s_buttonCounter = 0;

// Reads the reference; a script error raised by a conversion inside counts
// as unreadable, so the overlay's window stack is never left half built.
template <typename F>
bool ReadAs(DebugRef* ref, F&& convert) {
    // DebugRef_Read initialises v whether or not it succeeds, so the release below covers both
    // outcomes. v dies with this call: convert has to copy out whatever the caller wants to keep.
    RValue v;
    bool ok = false;
    try {
        ok = DebugRef_Read(ref, &v);
        if (ok) convert(&v);
    } catch (...) {
        // The read may have succeeded before convert threw, so ok can still be true here and must
        // be reset.
        ok = false;
    }
    RValue_Release(&v);
    return ok;
}

// Takes over v and releases it even when the write throws. Swallowing the exception lets the
// calling Draw go on to its EndDisabled, and the sections to their PopID and End calls. A failed
// write is not reported; the next frame simply reads the reference again.
void Write(DebugRef* ref, RValue* v) {
    try {
        DebugRef_Write(ref, v);
    } catch (...) {
    }
    RValue_Release(v);
}

// Copies the converted text into a std::string and frees the original at once, so callers have
// nothing to release. A null conversion gives the empty string.
std::string ValueText(const RValue* v) {
    std::string s;
    if (char* t = RValue_ToText(v)) {
        s = t;
        KN_FREE(t);
    }
    return s;
}

// ---- controls -------------------------------------------------------------------
class DBGSlider : public DBGControl {
public:
    // Kept as given by the script; Draw narrows them to what the GUI accepts on each frame.
    double minimum, maximum;
    DBGSlider(DebugRef* r, const char* l, double lo, double hi) : DBGControl(r, l), minimum(lo), maximum(hi) {}
    void Draw() override {
        double d = 0;
        // The widget edits a local copy that is read afresh each frame, so a change made by the
        // game shows up without any notification.
        const bool ok = ReadAs(ref, [&](RValue* v) { d = RValue_ToReal(v); });
        float f = ok ? float(d) : 0.0f;
        // The GUI refuses ranges beyond half the float range.
        const float lo = float(std::max(minimum, double(-FLT_MAX / 2))), hi = float(std::min(maximum, double(FLT_MAX / 2)));
        // The disabled scope has to be closed on every path, which is why Draw has no early return
        // between the two calls. The extra test of ok keeps a value from being written through a
        // reference that could not be read.
        ImGui::BeginDisabled(!ok);
        if (ImGui::SliderFloat("", &f, lo, hi, "%.3f") && ok) {
            RValue n;
            RValue_InitReal(&n, double(f));
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

// Shares the range fields of DBGSlider but reads the value as an int32, and writes the edited
// integer back as a real.
class DBGSliderInt : public DBGSlider {
public:
    DBGSliderInt(DebugRef* r, const char* l, double lo, double hi) : DBGSlider(r, l, lo, hi) {}
    void Draw() override {
        int32_t i = 0;
        const bool ok = ReadAs(ref, [&](RValue* v) { i = RValue_ToInt32(v); });
        if (!ok) i = 0;
        // Half the int range at most, as the GUI wants.
        const int lo = int(std::max(minimum, double(INT32_MIN / 2))), hi = int(std::min(maximum, double(INT32_MAX / 2)));
        ImGui::BeginDisabled(!ok);
        if (ImGui::SliderInt("", &i, lo, hi, "%d") && ok) {
            RValue n;
            RValue_InitReal(&n, double(i));
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

// A choice list in one of two forms. The list form owns values and one allocation per label; the
// text form owns ints and a single text block, choices, that the labels point into. Which pointers
// are set tells Draw and the destructor which form it is.
class DBGDropDown : public DBGControl {
public:
    int32_t count = 0;
    char* choices = nullptr;
    char** labels = nullptr;
    RValue* values = nullptr;   // list form
    int64_t* ints = nullptr;    // text form
    DBGDropDown(DebugRef* r, const char* l) : DBGControl(r, l) {}
    ~DBGDropDown() override {
        if (values)
            for (int32_t i = 0; i < count; ++i) RValue_Release(&values[i]);
        delete[] values;
        // Only the list form allocated its labels one by one. In the text form they are addresses
        // inside choices, so freeing them singly would corrupt the heap; the block is freed once
        // below.
        if (labels && !choices)
            for (int32_t i = 0; i < count; ++i) KN_FREE(labels[i]);
        KN_FREE(labels);
        KN_FREE(ints);
        KN_FREE(choices);
    }
    void Draw() override {
        int current = 0;
        bool ok = false;
        if (ints) {
            double d = 0;
            ok = ReadAs(ref, [&](RValue* v) { d = RValue_ToReal(v); });
            // Finds the choice equal to the current number. With the values 5, 6 and 10 and a
            // variable holding 6, current becomes 1. On duplicate values the first one wins.
            for (int32_t i = 0; ok && i < count; ++i)
                if (double(ints[i]) == d) {
                    current = i;
                    break;
                }
        } else {
            // The list form can hold values other than numbers, so it goes through the general
            // comparison with the shared epsilon. The loop runs inside ReadAs because v is
            // released when ReadAs returns, and because an error raised while comparing then
            // counts as unreadable.
            ok = ReadAs(ref, [&](RValue* v) {
                for (int32_t i = 0; i < count; ++i)
                    if (RValue_Compare(&values[i], v, false, g_CompareEpsilon) == 0) {
                        current = i;
                        break;
                    }
            });
        }
        ImGui::BeginDisabled(!ok);
        const int before = current;
        // The count test keeps the GUI from being handed an empty list. Picking the entry that is
        // already current writes nothing. The 4 limits the popup height to about four items.
        if (count > 0 && ImGui::Combo("", &current, labels, count, 4) && ok && current != before) {
            RValue n;
            if (ints) RValue_InitReal(&n, double(ints[current]));
            else RValue_Copy(&n, &values[current]);
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

class DBGWatch : public DBGControl {
public:
    DBGWatch(DebugRef* r, const char* l) : DBGControl(r, l) {}
    void Draw() override {
        std::string text;
        if (!ReadAs(ref, [&](RValue* v) { text = ValueText(v); })) text = "Unable to evaluate";
        ImGui::TextUnformatted(text.c_str());
    }
};

class DBGSameLine : public DBGControl {
public:
    DBGSameLine() : DBGControl(nullptr, nullptr) { fullWidth = 1; }
    void Draw() override { ImGui::SameLine(); }
};

// A button whose reference yields a method. The reference is read again each frame, so assigning
// another method to the variable changes what the button calls, and a value that cannot be called
// disables it.
class DBGButton : public DBGControl {
public:
    int32_t width, height;
    DBGButton(DebugRef* r, const char* l, int32_t w, int32_t h) : DBGControl(r, l), width(w), height(h) {
        fullWidth = 1;
    }
    void Draw() override {
        RValue method;
        RValue_InitUndefined(&method);
        // The method is copied out because v is released before ReadAs returns. The second
        // VM_IsCallable test is what turns a readable but uncallable value into a disabled button,
        // since method then stays undefined.
        const bool ok = ReadAs(ref, [&](RValue* v) {
            if (VM_IsCallable(v)) RValue_Copy(&method, v);
        }) && VM_IsCallable(&method);
        ImGui::BeginDisabled(!ok);
        // The method is handed to Run_QueueMethodCall instead of being invoked here, in the middle
        // of building the window.
        if (ImGui::Button(label, ImVec2(float(width), float(height))) && ok) Run_QueueMethodCall(&method, nullptr);
        ImGui::EndDisabled();
        RValue_Release(&method);
    }
};

class DBGTextInput : public DBGControl {
public:
    // Holds at most 1023 bytes and the terminator; snprintf cuts a longer value to fit.
    char buffer[1024] = {};
    DBGTextInput(DebugRef* r, const char* l) : DBGControl(r, l) {}
    void Draw() override {
        std::string text;
        const bool ok = ReadAs(ref, [&](RValue* v) { text = ValueText(v); });
        // Refilled from the reference each frame, so the buffer carries no state of its own
        // between frames. An unreadable reference shows as an empty, disabled field.
        std::snprintf(buffer, sizeof buffer, "%s", ok ? text.c_str() : "");
        ImGui::BeginDisabled(!ok);
        if (ImGui::InputText("", buffer, sizeof buffer) && ok) {
            RValue n;
            // The edit is stored as a string whatever kind the reference held before, so editing a
            // field that shows the number 12 leaves text in the variable.
            RValue_InitString(&n, buffer);
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

class DBGCheckBox : public DBGControl {
public:
    bool state = false;
    DBGCheckBox(DebugRef* r, const char* l) : DBGControl(r, l) {}
    void Draw() override {
        bool b = false;
        const bool ok = ReadAs(ref, [&](RValue* v) { b = RValue_ToBool(v); });
        // Set from the reference before drawing, and forced to false when it is unreadable, so a
        // stale tick is not shown.
        state = ok && b;
        ImGui::BeginDisabled(!ok);
        if (ImGui::Checkbox("", &state) && ok) {
            RValue n;
            RValue_InitBool(&n, state);
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

class DBGColour : public DBGControl {
public:
    DBGColour(DebugRef* r, const char* l) : DBGControl(r, l) {}
    void Draw() override {
        int32_t c = -1;
        const bool ok = ReadAs(ref, [&](RValue* v) { c = int32_t(RValue_ToInt64(v)); });
        if (!ok) c = -1;
        const uint32_t u = uint32_t(c);
        // Red is the lowest byte, then green, then blue. The value 65280 (0x00FF00) gives 0, 1, 0,
        // which is pure green. An unreadable reference uses -1, all bits set, and so shows white.
        float rgb[3] = {float(u & 0xff) / 255.0f, float((u >> 8) & 0xff) / 255.0f, float((u >> 16) & 0xff) / 255.0f};
        ImGui::BeginDisabled(!ok);
        if (ImGui::ColorEdit3("", rgb) && ok) {
            const int64_t r = int64_t(rgb[0] * 255.0f), g = int64_t(rgb[1] * 255.0f), b = int64_t(rgb[2] * 255.0f);
            // The picker edits only three channels, so the top byte is carried over from the value
            // that was read.
            const int64_t a = int64_t(u >> 24);
            RValue n;
            // Built in 64 bits because a top byte of 128 or more does not fit a signed 32-bit
            // number: 255 * 16777216 is 4278190080. The fields are filled in directly to make an
            // int64 value, not a real.
            n.v64 = r + g * 256 + b * 65536 + a * 16777216;
            n.flags = 0;
            n.kind = VALUE_INT64;
            Write(ref, &n);
        }
        ImGui::EndDisabled();
    }
};

// Shows either fixed text, kept in label, when there is no reference, or the current value of the
// reference.
class DBGText : public DBGControl {
public:
    DBGText(DebugRef* r, const char* l) : DBGControl(r, l) { fullWidth = 1; }
    void Draw() override {
        if (!ref) {
            ImGui::TextUnformatted(label);
            return;
        }
        std::string text;
        if (!ReadAs(ref, [&](RValue* v) { text = ValueText(v); })) text = "Unable to evaluate";
        ImGui::TextUnformatted(text.c_str());
    }
};

class DBGSprite : public DBGControl {
public:
    DebugRef* frameRef;
    DBGSprite(DebugRef* r, DebugRef* f, const char* l) : DBGControl(r, l), frameRef(f) {}
    void Draw() override {
        int32_t sprite = -1, frame = 0;
        if (!ReadAs(ref, [&](RValue* v) { sprite = RValue_ToInt32(v); }) ||
            !ReadAs(frameRef, [&](RValue* v) { frame = RValue_ToInt32(v); }))
            return;
        CSprite* s = Sprite_Data(sprite);
        const int n = s ? s->m_frameCount : 0;
        if (n <= 0) return;
        // Wraps the frame into 0..n-1. The remainder keeps the sign of the dividend in C++, so
        // with 4 frames -1 stays -1 and the next line makes it 3, while 5 becomes 1. The check on
        // n above also prevents a division by zero.
        frame %= n;
        if (frame < 0) frame += n;
        ImGui::Text("%s - frame %d/%d", s->m_name ? s->m_name : "", frame, n);
    }
};

// ---- nesting --------------------------------------------------------------------
DBGView* CurrentView() {
    if (!s_lastView) {
        auto* v = new DBGView("Default");
        v->prev = s_lastView;
        if (s_lastView) s_lastView->next = v;
        else s_firstView = v;
        s_lastView = v;
    }
    return s_lastView;
}

// Returns the last section of the current view, creating a Default one in an empty view. Controls
// are therefore appended to the newest section, and after that section is deleted, to the one
// before it.
DBGSection* CurrentSection() {
    DBGView* v = CurrentView();
    if (!v->last) {
        auto* s = new DBGSection("Default");
        s->prev = v->last;
        if (v->last) v->last->next = s;
        else v->first = s;
        v->last = s;
    }
    return v->last;
}

// Adding a view, section or control also turns on the overlay and its debug view window, so that
// the script's work becomes visible. The other bits of shown are kept.
void Opened() { g_DebugOverlay.shown |= kOverlayShown | kOverlayDebugView; }

void AddControl(DBGControl* c) {
    CurrentSection()->Add(c);
    Opened();
}

bool CanDrawLabelled(DBGControl* c) {
    return c->fullWidth == 0;
}

// One counter for controls, sections, views and the callers of DebugWindows_NextId. Ids are not
// reused after a deletion, so a new control does not take over the GUI state of a deleted one.
int32_t s_nextId = 0;

}  // namespace

int32_t DebugWindows_NextId() { return s_nextId++; }

// The label falls back from the given text to the name of the reference, then to the empty string.
// An empty text passed on purpose counts as given. The label is an owned copy, so the caller's
// string need not outlive the call.
DBGControl::DBGControl(DebugRef* r, const char* text) : id(s_nextId++), ref(r) {
    const char* l = text ? text : (r && r->name ? r->name : "");
    label = OwnedCopy(l);
}

DBGControl::~DBGControl() { KN_FREE(label); }

// Deleting a section deletes its controls. The next pointer is read before the delete because the
// node is gone afterwards. References are left alone, as controls do not own them.
DBGSection::~DBGSection() {
    for (DBGControl* c = first; c;) {
        DBGControl* n = c->next;
        delete c;
        c = n;
    }
}

// Appends the control and takes ownership of it. It must not already be in another section,
// because its links are overwritten.
void DBGSection::Add(DBGControl* c) {
    c->prev = last;
    c->next = nullptr;
    if (last) last->next = c;
    else first = c;
    last = c;
}

void DBGSection::Draw() {
    // Item overlap is allowed because the two buttons below sit on top of the header, which would
    // otherwise take their clicks. They come before the test of open, so a collapsed section shows
    // them too.
    const bool open = ImGui::CollapsingHeader(label, ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_AllowItemOverlap);
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine(right - 122);
    ImGui::Button("Copy##foo", ImVec2(60, 20));  // the clipboard is empty on this target
    ImGui::SameLine(right - 60);
    ImGui::Button("Paste##foo", ImVec2(60, 20));
    if (!open) return;
    // Tracks the column layout now in force: 1 for full width, 0 for label and widget. Columns is
    // called only when a control needs the other layout, so a run of labelled controls shares one
    // two-column block.
    int32_t mode = 1;
    ImGui::Columns(1);
    for (DBGControl* c = first; c; c = c->next) {
        // Only the bits in columnMask are compared. With the default mask of 1, a labelled control
        // (0) after the starting mode 1 differs and switches to two columns, while a button after
        // a button does not.
        if ((c->fullWidth & c->columnMask) != (mode & c->columnMask)) {
            mode = c->fullWidth;
            if (mode) ImGui::Columns(1);
            else ImGui::Columns(2, nullptr, true);
        }
        ImGui::PushID(c->id);
        if (CanDrawLabelled(c)) {
            ImGui::TextUnformatted(c->label);
            // The label fills the left column and the widget the right one; the second NextColumn
            // moves to the left column of the next row.
            ImGui::NextColumn();
            char hidden[32];
            std::snprintf(hidden, sizeof hidden, "##%p", static_cast<void*>(c));
            // The widgets pass an empty label, so their identity comes from this id scope. Without
            // it, controls in one section could not be told apart.
            ImGui::PushID(hidden);
            ImGui::SetNextItemWidth(-1);
            c->Draw();
            ImGui::PopID();
            ImGui::NextColumn();
        } else {
            c->Draw();
        }
        ImGui::PopID();
    }
    // Returns to one column so that the next section's header spans the full width, whichever
    // layout the last control used.
    ImGui::Columns(1);
}

DBGView::~DBGView() {
    for (DBGSection* s = first; s;) {
        auto* n = static_cast<DBGSection*>(s->next);
        delete s;
        s = n;
    }
}

void DBGView::Draw() {
    // A hidden view sets nothing: the next window would take its settings.
    if (!visible) return;
    // Position and size are applied once, so a window the user moves or resizes stays as it was
    // left. With x and y both -1 the GUI picks the place.
    if (!(x == -1 && y == -1)) ImGui::SetNextWindowPos(ImVec2(float(x), float(y)), ImGuiCond_Once);
    ImGui::SetNextWindowSize(ImVec2(float(width), float(height)), ImGuiCond_Once);
    ImGui::SetNextWindowCollapsed(collapsed, ImGuiCond_Always);
    // The GUI refuses an empty window title; such a view gets its id as one.
    char title[32];
    if (!*label) std::snprintf(title, sizeof title, "##view%d", id);
    // The close button clears visible, and from the next frame the early return above skips the
    // view. Begin may return false for a collapsed or clipped window, yet End below is still
    // required.
    if (ImGui::Begin(*label ? label : title, &visible)) {
        ImGui::BeginChild("##Sections");
        for (DBGSection* s = first; s; s = static_cast<DBGSection*>(s->next)) {
            ImGui::PushID(s->id);
            s->Draw();
            ImGui::PopID();
        }
        ImGui::EndChild();
    }
    // Must be read between Begin and End, while this window is the current one. Storing it matters
    // because the stored state is forced on the window again next frame; without this the user
    // could not keep it folded or open.
    collapsed = ImGui::IsWindowCollapsed();
    ImGui::End();
}

// Unlinks and deletes the section if it belongs to this view, and returns false otherwise. s is
// only compared until a match is found, so a pointer to a section already deleted is not
// dereferenced.
bool DBGView::Remove(DBGSection* s) {
    for (DBGSection* p = first; p; p = static_cast<DBGSection*>(p->next)) {
        if (p != s) continue;
        if (p->prev) p->prev->next = p->next;
        else first = static_cast<DBGSection*>(p->next);
        if (p->next) p->next->prev = p->prev;
        else last = static_cast<DBGSection*>(p->prev);
        delete p;
        return true;
    }
    return false;
}

DBGView* DebugViews_First() { return s_firstView; }

void DebugViews_DrawAll() {
    for (DBGView* v = s_firstView; v; v = static_cast<DBGView*>(v->next)) v->Draw();
}

// Deletes each view, and through the destructors its sections and controls, then resets both ends
// so that the next control starts a new Default view.
void DebugViews_Clear() {
    for (DBGView* v = s_firstView; v;) {
        auto* n = static_cast<DBGView*>(v->next);
        delete v;
        v = n;
    }
    s_firstView = s_lastView = nullptr;
}

// Splits at commas; an item without a number takes the previous value plus one, starting from 0.
// "a:5,b,c:10" gives the labels a, b, c and the values 5, 6, 10. Empty or null text gives one
// empty label with value 0, so labels[0] exists in each result. The caller frees both arrays and
// the text block at labels[0], not the other labels.
int32_t DebugViews_ParseChoices(const char* choicesText, char*** labelsOut, int64_t** valuesOut) {
    const char* choices = choicesText ? choicesText : "";
    int32_t count = 1;
    for (const char* p = choices; *p; ++p) count += *p == ',';
    char** labels = static_cast<char**>(KN_ALLOC(sizeof(char*) * size_t(count)));
    int64_t* values = static_cast<int64_t*>(KN_ALLOC(sizeof(int64_t) * size_t(count)));
    char* text = OwnedCopy(choices);
    int64_t running = 0;
    char* item = text;
    for (int32_t i = 0; i < count; ++i) {
        // The comma is replaced by a terminator before the colon is looked for, so the search
        // cannot run into the next item.
        char* end = std::strchr(item, ',');
        if (end) *end = 0;
        if (char* colon = std::strchr(item, ':')) {
            *colon = 0;
            // atoi yields 0 when no number follows the colon, and numbering then continues from
            // there.
            running = std::atoi(colon + 1);
        }
        labels[i] = item;
        values[i] = running++;
        item = end ? end + 1 : item + std::strlen(item);
    }
    // The labels point into one owned copy, which labels[0] starts.
    *labelsOut = labels;
    *valuesOut = values;
    return count;
}

// ---- builtins ---------------------------------------------------------------------
namespace {

// Returns null for an argument that is absent or undefined, which makes the control take the name
// of its reference as its label. Passing undefined also lets a script skip the label.
const char* OptLabel(int32_t argc, RValue* args, int32_t i) {
    return argc > i && args[i].Kind() != VALUE_UNDEFINED ? Arg_GetString(args, i) : nullptr;
}

void F_DbgView(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&result);
    if (argc < 2) {
        Error_Raise("dbg_view : expects at least 2 arguments");
        return;
    }
    auto* v = new DBGView(Arg_GetString(args, 0));
    v->visible = Arg_GetBool(args, 1);
    if (argc > 2) v->x = Arg_GetInt32(args, 2);
    if (argc > 3) v->y = Arg_GetInt32(args, 3);
    if (argc > 4) v->width = Arg_GetInt32(args, 4);
    if (argc > 5) v->height = Arg_GetInt32(args, 5);
    v->prev = s_lastView;
    if (s_lastView) s_lastView->next = v;
    else s_firstView = v;
    s_lastView = v;
    Opened();
    // The script gets the view's address as its handle; dbg_view_delete looks it up in the list.
    RValue_InitPtr(&result, v);
}

// Appends to the last view. The new section becomes the current one, so the controls created next
// go into it.
void F_DbgSection(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* s = new DBGSection(Arg_GetString(args, 0));
    DBGView* v = CurrentView();
    s->prev = v->last;
    if (v->last) v->last->next = s;
    else v->first = s;
    v->last = s;
    Opened();
    RValue_InitPtr(&result, s);
}

void F_DbgSlider(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const double lo = argc > 1 ? Arg_GetReal(args, 1) : DBL_MIN;
    const double hi = argc > 2 ? Arg_GetReal(args, 2) : DBL_MAX;
    // The remaining arguments are read before r is tested, so a wrong argument type is still
    // reported when the reference is not in the table.
    const char* l = OptLabel(argc, args, 3);
    if (r) AddControl(new DBGSlider(r, l, lo, hi));
}

void F_DbgSliderInt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const double lo = argc > 1 ? double(Arg_GetInt32(args, 1)) : 0;
    const double hi = argc > 2 ? double(Arg_GetInt32(args, 2)) : 0;
    const char* l = OptLabel(argc, args, 3);
    if (r) AddControl(new DBGSliderInt(r, l, lo, hi));
}

void F_DbgDropDown(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    if (argc < 2) {
        Error_Raise("dbg_drop_down : expects at least 2 arguments");
        return;
    }
    if (args[1].Kind() == VALUE_ARRAY) {
        ScriptArray* vals = Arg_GetArray(args, 1, false);
        ScriptArray* names = argc > 2 && args[2].Kind() == VALUE_ARRAY ? Arg_GetArray(args, 2, false) : nullptr;
        // The label follows the last array: argument 3 when a names array is given, otherwise
        // argument 2.
        const char* l = OptLabel(argc, args, names ? 3 : 2);
        if (!r || !vals) return;
        auto* d = new DBGDropDown(r, l);
        d->count = vals->length;
        // At least one element is allocated even for an empty array; count stays 0 and Draw then
        // shows no combo box.
        d->values = new RValue[size_t(d->count > 0 ? d->count : 1)];
        d->labels = static_cast<char**>(KN_ALLOC(sizeof(char*) * size_t(d->count > 0 ? d->count : 1)));
        for (int32_t i = 0; i < d->count; ++i) {
            RValue_Copy(&d->values[i], &vals->items[i]);
            // A names array shorter than the values leaves the rest with empty labels: three
            // values with two names give the third an empty one. The choices are fixed here, so
            // growing the script's array later does not add entries.
            if (names) d->labels[i] = OwnedCopy(i < names->length ? ValueText(&names->items[i]).c_str() : "");
            else d->labels[i] = OwnedCopy(ValueText(&vals->items[i]).c_str());
        }
        AddControl(d);
        return;
    }
    const char* choices = Arg_GetString(args, 1);
    const char* l = OptLabel(argc, args, 2);
    if (!r) return;
    auto* d = new DBGDropDown(r, l);
    d->count = DebugViews_ParseChoices(choices, &d->labels, &d->ints);
    // Takes ownership of the text block that the labels point into. Being non-null, it also tells
    // the destructor not to free the labels singly.
    d->choices = d->labels[0];
    AddControl(d);
}

void F_DbgWatch(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const char* l = OptLabel(argc, args, 1);
    if (r) AddControl(new DBGWatch(r, l));
}

void F_DbgSameLine(RValue&, CInstance*, CInstance*, int32_t, RValue*) { AddControl(new DBGSameLine()); }

void F_DbgButton(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("dbg_button : expects at least 2 arguments");
        return;
    }
    const std::string l = Arg_GetString(args, 0);
    const int32_t w = argc > 2 ? Arg_GetInt32(args, 2) : 150;
    const int32_t h = argc > 3 ? Arg_GetInt32(args, 3) : 25;
    // The fifth argument is read only so that its type is checked; the value is not used.
    if (argc > 4) (void)Arg_GetInt32(args, 4);
    DebugRef* r = nullptr;
    if (args[1].Kind() == VALUE_REF) {
        r = DebugRef_FromArg(args, 1);
    } else if (args[1].Kind() == VALUE_OBJECT) {
        if (!VM_IsCallable(&args[1])) {
            Error_Raise("argument 1 needs to be function");
            return;
        }
        // A control can only read through a reference, so a method passed directly is stored in a
        // new global variable and a reference to that is made. The first such button uses
        // @@DbgRef0@@, the second @@DbgRef1@@. An argument that is neither a reference nor an
        // object leaves r null and adds no button.
        char name[40];
        std::snprintf(name, sizeof name, "@@DbgRef%d@@", s_buttonCounter++);
        const int32_t var = VariableNames_FindOrAdd(name);
        Variable_SetValue(g_pGlobalObject, var, ARRAY_INDEX_WHOLE, &args[1]);
        r = DebugRef_CreateVariable(g_pGlobalObject, var, ARRAY_INDEX_WHOLE, name);
    }
    if (r) AddControl(new DBGButton(r, l.c_str(), w, h));
}

void F_DbgTextInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const char* l = OptLabel(argc, args, 1);
    if (r) AddControl(new DBGTextInput(r, l));
}

void F_DbgCheckbox(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const char* l = OptLabel(argc, args, 1);
    if (r) AddControl(new DBGCheckBox(r, l));
}

void F_DbgColour(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    DebugRef* r = DebugRef_FromArg(args, 0);
    const char* l = OptLabel(argc, args, 1);
    if (r) AddControl(new DBGColour(r, l));
}

void F_DbgText(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (args[0].Kind() == VALUE_REF) {
        // A reference of another type is ignored without an error here, whereas the other controls
        // go through DebugRef_FromArg and its checks.
        if (RValue_RefType(&args[0]) != REFTYPE_DBGREF) return;
        DebugRef* r = DebugRef_Get(RValue_RefIndex(&args[0]));
        if (r) AddControl(new DBGText(r, nullptr));
        return;
    }
    AddControl(new DBGText(nullptr, Arg_GetString(args, 0)));
}

void F_DbgSprite(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("dbg_sprite : expects at least 2 arguments");
        return;
    }
    DebugRef* s = DebugRef_FromArg(args, 0);
    DebugRef* f = DebugRef_FromArg(args, 1);
    const char* l = OptLabel(argc, args, 2);
    // Both references are required, because Draw reads the sprite and the frame through them each
    // time.
    if (s && f) AddControl(new DBGSprite(s, f, l));
}

void F_DbgViewDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (args[0].Kind() != VALUE_PTR) return;
    void* p = args[0].ptr;
    for (DBGView* v = s_firstView; v; v = static_cast<DBGView*>(v->next)) {
        // The handle is only compared with views in the list, so deleting the same view twice does
        // nothing the second time.
        if (v != p) continue;
        if (v->prev) v->prev->next = v->next;
        else s_firstView = static_cast<DBGView*>(v->next);
        if (v->next) v->next->prev = v->prev;
        else s_lastView = static_cast<DBGView*>(v->prev);
        // Unlinked first, then deleted along with its sections. If it was the last view, the one
        // before it now receives new sections and controls.
        delete v;
        return;
    }
}

// The script passes only the section's address, so each view is asked in turn until one owns it.
void F_DbgSectionDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (args[0].Kind() != VALUE_PTR) return;
    for (DBGView* v = s_firstView; v; v = static_cast<DBGView*>(v->next))
        if (v->Remove(static_cast<DBGSection*>(args[0].ptr))) return;
}

// Only a file FreeType opens as a scalable sfnt face is queued: the GUI's
// own font loader trusts the bytes it is given.
bool UsableFontFile(const uint8_t* bytes, int size) {
    if (!bytes || size <= 0 || !Font_FreeTypeStart()) return false;
    FT_FaceRec_* face = Font_OpenFace(bytes, size_t(size));
    if (!face) return false;
    // Both tests read fields of the face, so they have to come before FT_Done_Face.
    const bool ok = FT_IS_SFNT(face) && FT_IS_SCALABLE(face);
    FT_Done_Face(face);
    return ok;
}

void F_DbgAddFontGlyphs(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) {
        Error_Raise("dbg_add_font_glyphs : expects at least 1 argument");
        return;
    }
    const std::string file = Arg_GetString(args, 0);
    const int32_t size = argc > 1 ? Arg_GetInt32(args, 1) : 8;
    const int32_t kind = argc > 2 ? Arg_GetInt32(args, 2) : -1;
    int n = 0;
    uint8_t* bytes = nullptr;
    // A file in the save area takes precedence over a bundled one of the same name. If neither
    // exists, the call does nothing.
    if (LoadSave_SaveFileExists(file.c_str())) bytes = LoadSave_ReadSaveFile(file.c_str(), &n);
    else if (LoadSave_BundleFileExists(file.c_str())) bytes = LoadSave_ReadBundleFile(file.c_str(), &n);
    if (!bytes) return;
    if (size <= 0 || !UsableFontFile(bytes, n)) {
        KN_FREE(bytes);
        return;
    }
    // The bytes are passed on with the request and not freed here, unlike on the rejected path
    // above.
    DebugOverlay_QueueFontRequest(bytes, n, size, kind);
}

// Maps script names to their functions. Both spellings, dbg_colour and dbg_color, lead to the same
// one, and ref_create is listed here although its function is declared in DebugRef.h.
const BuiltinImpl kDebugViewsImpls[] = {
    {"ref_create", F_RefCreate},
    {"dbg_view", F_DbgView},
    {"dbg_section", F_DbgSection},
    {"dbg_slider", F_DbgSlider},
    {"dbg_drop_down", F_DbgDropDown},
    {"dbg_watch", F_DbgWatch},
    {"dbg_same_line", F_DbgSameLine},
    {"dbg_button", F_DbgButton},
    {"dbg_text_input", F_DbgTextInput},
    {"dbg_checkbox", F_DbgCheckbox},
    {"dbg_colour", F_DbgColour},
    {"dbg_color", F_DbgColour},
    {"dbg_text", F_DbgText},
    {"dbg_sprite", F_DbgSprite},
    {"dbg_view_delete", F_DbgViewDelete},
    {"dbg_section_delete", F_DbgSectionDelete},
    {"dbg_slider_int", F_DbgSliderInt},
    {"dbg_add_font_glyphs", F_DbgAddFontGlyphs},
};

}  // namespace

void DebugViews_ProvideBuiltins() { Builtin_Provide(kDebugViewsImpls); }
