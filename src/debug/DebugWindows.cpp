// The overlay's built-in windows: FPS (a timing bar of the frame's markers
// and a scrolling frame-time plot), Log (the captured console with a command
// line, Tab completion and history), Audio (mix buffers and voices, when the
// audio engine offers them) and DebugView (the script-built views). Plots are
// drawn by a small layer of our own on the GUI's draw lists.
#include "debug/DebugWindows.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "audio/Audio_DebugView.h"
#include "builtins/Asset_Lookup.h"
#include "builtins/Function_Debug.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueParse.h"
#include "core/ValueText.h"
#include "core/ScriptArray.h"
#include "instance/Instance.h"
#include "debug/DebugOverlay.h"
#include "debug/DebugViews.h"
#include "linux/Window_X11.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_BuiltIn.h"

namespace {

// An owned copy (memory manager); null becomes the empty text.
char* OwnedCopy(const char* t) { return MemoryManager_Strdup(t ? t : ""); }

// Time that DrawBar's width stands for, in microseconds. DrawBar puts its ticks at quarters of the
// width, so with this default a quarter is about 16667 us, one frame at 60 Hz.
float s_barSpan = 66666.664f;
KNDebugWindowBase* s_chain = nullptr;

// ---- plotting ---------------------------------------------------------------------
struct ScrollingBuffer {
    // Capacity of the ring. The FPS window adds one point a frame, so at 60 fps 2000 points hold
    // about 33 seconds, enough for the 30 seconds the History slider allows.
    int32_t maxSize = 2000;
    int32_t offset = 0;
    ImVector<ImVec2> data;
    ScrollingBuffer() { data.reserve(maxSize); }
    // Appends until the ring is full, with offset still 0; from then on it overwrites the oldest
    // point and moves offset past it. The 2001st point lands in slot 0 and offset becomes 1, so
    // offset names the oldest point in both phases.
    void AddPoint(float x, float y) {
        if (data.Size < maxSize) {
            data.push_back(ImVec2(x, y));
        } else {
            data[offset] = ImVec2(x, y);
            offset = (offset + 1) % maxSize;
        }
    }
};

// One curve for PlotLines. It borrows label and points, so both must outlive the PlotLines call;
// point i in time order is points[(offset + i) % count].
struct PlotSeries {
    const char* label;
    const ImVec2* points;
    int count;
    int offset;  // ring start
    ImU32 colour;
};

// A line plot over fixed axis limits: frame, series (with the area under
// each filled at alpha 0.5 when fill is set) and a horizontal legend in the
// north-east corner.
void PlotLines(const char* id, float height, double xmin, double xmax, double ymin, double ymax,
               const PlotSeries* series, int n, bool fill) {
    ImGui::PushID(id);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 p1(p0.x + width, p0.y + height);
    // Draw-list calls do not move the layout cursor, so this empty item claims the plot's space;
    // without it the next widget would land on top of the plot.
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec4 bg(0.2f, 0.2f, 0.2f, float(g_DebugOverlay.alpha));
    dl->AddRectFilled(p0, p1, ImGui::GetColorU32(bg));
    dl->PushClipRect(p0, p1, true);
    constexpr float kCullMargin = 4.0f;
    // An empty or reversed axis range gives scale 0 instead of a division by zero; the points then
    // fall on the left or bottom edge. With a width of 500 and a range of 0 to 10 the scale is 50
    // pixels per unit.
    const double xs = xmax > xmin ? (p1.x - p0.x) / (xmax - xmin) : 0;
    const double ys = ymax > ymin ? (p1.y - p0.y) / (ymax - ymin) : 0;
    // Maps a data point to the screen. Screen y grows downwards, so the value is subtracted from
    // the bottom edge.
    auto at = [&](const ImVec2& v) {
        return ImVec2(float(p0.x + (v.x - xmin) * xs), float(p1.y - (v.y - ymin) * ys));
    };
    for (int s = 0; s < n; ++s) {
        const PlotSeries& ps = series[s];
        if (ps.count < 2) continue;
        // The top byte of the colour is its alpha: the mask keeps the other three and 0x80 (128 of
        // 255) replaces it.
        const ImU32 fillColour = (ps.colour & 0x00ffffffu) | (0x80u << 24);
        for (int i = 1; i < ps.count; ++i) {
            // Walks the ring from its oldest point. Starting i at 1 leaves out the pair of newest
            // and oldest point, which are neighbours in memory but not in time.
            const ImVec2 a = at(ps.points[(ps.offset + i - 1) % ps.count]);
            const ImVec2 b = at(ps.points[(ps.offset + i) % ps.count]);
            // A segment wholly left or right of the plot (its line's edge
            // blending included) would be clipped away: no geometry for it.
            // The frame plot keeps far more history than it shows.
            if ((a.x < p0.x - kCullMargin && b.x < p0.x - kCullMargin) ||
                (a.x > p1.x + kCullMargin && b.x > p1.x + kCullMargin))
                continue;
            // The area runs from the segment down to the plot's bottom edge, and goes in before
            // the line so that the line stays on top.
            if (fill) dl->AddQuadFilled(a, b, ImVec2(b.x, p1.y), ImVec2(a.x, p1.y), fillColour);
            dl->AddLine(a, b, ps.colour, 1.0f);
        }
    }
    // Legend, right to left from the north-east corner.
    float x = p1.x - 6;
    // Taking the series backwards while x moves left makes the legend read in series order from
    // left to right. The text width is subtracted before drawing because AddText takes the left
    // edge.
    for (int s = n - 1; s >= 0; --s) {
        const char* label = series[s].label ? series[s].label : "";
        const float w = ImGui::CalcTextSize(label).x;
        x -= w;
        dl->AddText(ImVec2(x, p0.y + 4), 0xffffffffu, label);
        x -= 12;
        dl->AddRectFilled(ImVec2(x, p0.y + 6), ImVec2(x + 8, p0.y + 14), series[s].colour);
        x -= 8;
    }
    dl->PopClipRect();
    dl->AddRect(p0, p1, 0xff808080u);
    ImGui::PopID();
}

// ---- FPS -------------------------------------------------------------------------
class KNFPSWindow : public KNDebugWindowBase {
public:
    // One ring per timing marker, sharing plotTime as x. Ring 0 holds the time of marker 0; ring i
    // holds the running sum of markers 1 to i.
    ScrollingBuffer* buffers = nullptr;
    // Upper limit of the time axis in seconds. Draw raises it and does not lower it again, so the
    // scale stays steady between frames.
    double yMax = 0;
    float plotTime = 0;
    float history = 10;
    bool stacked = false;
    int32_t countdown = 5;
    int32_t bufferCount = 0;
    ImU32 colourMap[kMaxTimingMarkers] = {};
    bool colourMapMade = false;

    KNFPSWindow() : KNDebugWindowBase("FPS", kOverlayFpsWindow) {}

    void Draw() override {
        // The first five calls return before ImGui::Begin, so they show no window and record no
        // samples.
        if (countdown > 0) {
            --countdown;
            return;
        }
        const int count = DebugOverlay_MarkerCount();
        // A changed marker count can shift which marker an index means, so the old rings are
        // dropped and the plot's history starts again.
        if (buffers && bufferCount != count) {
            delete[] buffers;
            buffers = nullptr;
        }
        if (!buffers) {
            // At least one ring is made, because ring 0 is used below even when there are no
            // markers.
            buffers = new ScrollingBuffer[size_t(count > 0 ? count : 1)];
            bufferCount = count;
        }
        // Taken once, on the first frame that gets this far. Index 0 and the last marker stay
        // white: with five markers, the colours of 1 to 3 are copied.
        if (!colourMapMade) {
            colourMapMade = true;
            for (int i = 0; i < kMaxTimingMarkers; ++i) colourMap[i] = 0xffffffffu;
            for (int i = 1; i + 1 < count; ++i) colourMap[i] = DebugOverlay_Marker(i)->colour;
        }
        plotTime += ImGui::GetIO().DeltaTime;
        const TimingMarker* total = DebugOverlay_Marker(0);
        // Marker times are in microseconds and the plot is in seconds: a span of 16667 is stored
        // as about 0.0167.
        if (total) buffers[0].AddPoint(plotTime, float(double(Now() - total->start) / 1e6));
        double sum = 0;
        // Storing running sums is what stacks the curves: markers of 4 ms and 6 ms store 0.004 and
        // 0.010, so the gap between two curves is the time of the upper one.
        for (int i = 1; i < count; ++i) {
            const TimingMarker* m = DebugOverlay_Marker(i);
            sum += double(m->end - m->start) / 1e6;
            buffers[i].AddPoint(plotTime, float(sum));
        }
        // With two or more markers, a frame whose sum reaches 1/30 s leaves the axis alone, so one
        // long hitch does not flatten the plot. Otherwise the limit is the sum rounded up to a
        // power of ten: 0.016 gives 0.1 and 0.008 gives 0.01. The 1e-6 stands in for a zero sum,
        // whose logarithm would be minus infinity.
        if (count < 2 || sum < 0.03333333333333333) {
            const double m = std::pow(10.0, std::ceil(std::log10(sum > 0 ? sum : 1e-6)));
            if (m > yMax) yMax = m;
        }
        ImGui::SetNextWindowSize(ImVec2(float(g_WindowWidth) * 0.8f, 0), ImGuiCond_FirstUseEver);
        char title[160];
        // ImGui takes the window's identity from the part after "###", so the numbers in the title
        // can change each frame while the window keeps its position and size.
        std::snprintf(title, sizeof title, "FPS - tswaps=%d, vbatches=%d, %dfps###%s", DebugOverlay_FrameTextureSwaps(),
                      DebugOverlay_FrameVertexBatches(), int(g_FpsReal), name);
        const bool shown = ImGui::Begin(title, &open);
        // Called whatever Begin returned: the bar is laid out in the title row, which a collapsed
        // window still has. It must come before End, since it asks for the current window's
        // position and draw list.
        DrawBar(count, title);
        if (shown) {
            ImGui::BeginGroup();
            ImGui::Checkbox("Stacked", &stacked);
            ImGui::SameLine();
            ImGui::TextUnformatted("       ");
            ImGui::SameLine();
            ImGui::SliderFloat("History", &history, 1, 30, "%.1f s");
            ImGui::EndGroup();
            std::vector<PlotSeries> series;
            // The per-marker curves go in first and FrameTime last, so the white total is drawn
            // over them. The entries point into the rings, which do not change until PlotLines has
            // returned.
            if (stacked)
                for (int i = 1; i < count; ++i)
                    series.push_back({DebugOverlay_Marker(i)->name, buffers[i].data.Data, buffers[i].data.Size,
                                      buffers[i].offset, colourMap[i]});
            series.push_back({"FrameTime", buffers[0].data.Data, buffers[0].data.Size, buffers[0].offset,
                              0xffffffffu});
            // The x range ends at plotTime and reaches history seconds back, so the plot scrolls
            // as plotTime grows. Older points remain in the rings and show up when the slider is
            // raised.
            PlotLines("##Scrolling", 200, plotTime - history, plotTime, 0, yMax, series.data(), int(series.size()),
                      stacked);
        }
        StoreCollapsed();
        ImGui::End();
    }

private:
    // End of marker 0 once it lies after the start, otherwise the start itself, which makes the
    // frame time recorded by Draw 0.
    static int64_t Now() {
        const TimingMarker* t = DebugOverlay_Marker(0);
        return t ? (t->end > t->start ? t->end : t->start) : 0;
    }

    void DrawBar(int count, const char* title) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        // The last argument stops measuring at "##", so the hidden "###" part of the title does
        // not push the bar to the right.
        const float w = ImGui::CalcTextSize(title, nullptr, true).x;
        // Rounds up to a multiple of 50 beyond the text, so the bar does not shift whenever a
        // number in the title gains a digit: widths 100 to 149 all give 150.
        const int step = (int(w) + 50) / 50 * 50;
        const float x0 = pos.x + float(step);
        // Leaves 50 pixels free at the right. A window too narrow for the title and this margin
        // gets no bar.
        const int W = int(size.x - 50 - float(step));
        if (W <= 0) return;
        const float top = pos.y + ImGui::GetStyle().FramePadding.y;
        const float h = ImGui::GetTextLineHeight();
        const int64_t frameStart = DebugOverlay_FrameStartTime();
        dl->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
        for (int i = 1; i < count; ++i) {
            const TimingMarker* m = DebugOverlay_Marker(i);
            // Times are taken relative to the frame's start and scaled to the width. With the
            // default span and W = 800, a marker starting 16667 us into the frame begins about 200
            // pixels in, at the second tick.
            const float a = x0 + float(double(m->start - frameStart) / s_barSpan * W);
            const float b = x0 + float(double(m->end - frameStart) / s_barSpan * W);
            // A marker whose end is not after its start has no width and is left out.
            if (b > a) dl->AddRectFilled(ImVec2(a, top), ImVec2(b, top + h), m->colour);
        }
        for (int k = 0; k <= 4; ++k) {
            const float x = x0 + float(k * (W / 4));
            dl->AddLine(ImVec2(x, top), ImVec2(x, top + h), 0xffffffffu, 1.0f);
        }
        dl->PopClipRect();
    }
};

// ---- console -------------------------------------------------------------------------
class KNLogWindow;
KNLogWindow* s_log = nullptr;

// Oldest first; entries live for the whole run.
std::vector<LogText*>& History() {
    // Allocated on first use and not destroyed at exit, so static destruction order cannot take
    // the list away from code that still uses it.
    static auto* h = new std::vector<LogText*>;
    return *h;
}
// Index of the history entry last recalled; -1 means none, and the next recall then starts at the
// newest entry.
int s_historyCursor = -1;

// The text goes in as an argument rather than as the format, so a percent sign in it prints as it
// is.
void PrintLine(const char* text) { g_pConsole->Output("%s\n", text); }

// Copies the converted text into a string and frees the original, so callers own nothing extra; a
// null conversion gives the empty string.
std::string TextOf(const RValue* v) {
    std::string s;
    if (char* t = RValue_ToText(v)) {
        s = t;
        KN_FREE(t);
    }
    return s;
}

// Turns a typed word into a value. The order of the tests decides: global, asset name, true or
// false, number, and finally plain text. Quotes were already dropped by the splitter, so a quoted
// "12" still arrives here as 12 and becomes a number.
void ParseArgument(const std::string& a, RValue* out) {
    int32_t type = -1;
    double d = 0;
    if (a == "global" && g_pGlobalObject) {
        RValue_InitObject(out, g_pGlobalObject);
    } else if (int32_t index = Asset_FindByName(a.c_str(), &type); index >= 0 && type >= 0 && type <= 13) {
        // An index of 100000 or more is lowered by 100000 before it goes into the reference:
        // 100005 becomes 5.
        RValue_InitRef(out, 0x1000000 + type, index >= 100000 ? index - 100000 : index);
    } else if (a == "true" || a == "false") {
        RValue_InitBool(out, a == "true");
    } else if (String_TryParseReal(a.c_str(), &d)) {
        RValue_InitReal(out, d);
    } else {
        RValue_InitString(out, a.c_str());
    }
}

// Runs one split line. args must not be empty, which DebugConsole_Submit checks. The first word is
// looked up as a built-in function, then as a script, then as a built-in variable, so a function
// hides a variable of the same name.
void Execute(const std::vector<std::string>& args) {
    int32_t fn = -1;
    if (!Builtin_Find(args[0].c_str(), &fn) || fn < 0) fn = Script_Find(args[0].c_str());
    if (fn < 0) {
        const int32_t row = Variable_BuiltIn_Find(args[0].c_str());
        if (row >= 0) {
            RValue v;
            RValue_InitUndefined(&v);
            const BuiltinVariable* r = Variable_BuiltIn_Row(row);
            // A getter that throws must not break the frame over a mere lookup: the exception is
            // swallowed and v is printed as it stands, undefined if nothing was written to it.
            try {
                // Instance rows need an instance: the global object has none.
                if (r && r->getter && row >= Variable_BuiltIn_InstanceCount())
                    r->getter(reinterpret_cast<CInstance*>(g_pGlobalObject), 0, &v);
            } catch (...) {
            }
            PrintLine(TextOf(&v).c_str());
            RValue_Release(&v);
            return;
        }
        g_pConsole->Output("ERROR : unknown command \"%s\"\n", args[0].c_str());
        return;
    }
    int32_t exec = -1;
    // Built-in functions and scripts both run through script_execute, so one call path serves the
    // two.
    if (!Builtin_Find("script_execute", &exec)) return;
    // Same length as args, because the function number takes the place of the command word: "foo 3
    // abc" becomes the number of foo, 3 and "abc".
    std::vector<RValue> call(args.size());
    RValue_InitReal(&call[0], double(fn));
    for (size_t i = 1; i < args.size(); ++i) ParseArgument(args[i], &call[i]);
    RValue result;
    RValue_InitUndefined(&result);
    auto* global = reinterpret_cast<CInstance*>(g_pGlobalObject);
    try {
        Builtin_Call(exec, result, global, global, int32_t(call.size()), call.data());
        PrintLine(TextOf(&result).c_str());
    } catch (const ZQKNLException& e) {
        // Builds the report as the message followed by one stack line per row. The type checks
        // matter because a script can throw a value of another kind; that leaves just the "ERROR :
        // " prefix.
        std::string text = "ERROR : ";
        if (e.m_value.Kind() == VALUE_OBJECT && e.m_value.pObj) {
            RValue* m = e.m_value.pObj->FindMember("message");
            if (m && m->Kind() == VALUE_STRING) text += RValue_StringText(m);
            text += "\n";
            RValue* st = e.m_value.pObj->FindMember("stacktrace");
            if (st && st->Kind() == VALUE_ARRAY && st->pArray)
                for (int32_t i = 0; i < st->pArray->length; ++i) {
                    const RValue& el = st->pArray->items[i];
                    if (el.Kind() == VALUE_STRING) text += RValue_StringText(&el);
                    text += "\n";
                }
        } else {
            text += "\n";
        }
        PrintLine(text.c_str());
    } catch (...) {
        // Stops other C++ exceptions here, so that a failed command does not unwind through the
        // window being drawn.
        PrintLine("ERROR : unhandled exception");
    }
    // Both handlers fall through to this point, so the result and the arguments are released after
    // success and failure alike.
    RValue_Release(&result);
    for (RValue& v : call) RValue_Release(&v);
}

// compare clips to the length of s, so an s shorter than w is simply unequal; an empty w matches
// any s.
bool StartsWith(const std::string& s, const std::string& w) { return s.compare(0, w.size(), w) == 0; }

// ---- Log window ------------------------------------------------------------------------
class KNLogWindow : public KNDebugWindowBase {
public:
    bool scrollToBottom = true;
    // One-shot request: the next shown frame moves the keyboard to the input line and clears the
    // flag.
    bool reclaimFocus = true;
    char input[1024] = {};
    bool scrollToHighlight = false;
    bool completionOpen = false;
    // Index of the accepted candidate, or -1. Enter or a click sets it, and InputCallback later
    // puts the text in: while the field is being edited, ImGui works on its own copy of the text,
    // so changes have to go through the callback.
    int32_t chosen = -1;
    int32_t highlighted = -1;
    int32_t lastWordLength = -1;
    std::vector<std::string> candidates;
    ImVec2 popupPos, popupSize;

    KNLogWindow() : KNDebugWindowBase("Log", kOverlayLogWindow) {}

    // ImGui takes a plain function pointer, so the window travels in UserData, which is the last
    // argument given to InputText.
    static int Callback(ImGuiInputTextCallbackData* data) {
        return static_cast<KNLogWindow*>(data->UserData)->InputCallback(data);
    }

    int WordStart(ImGuiInputTextCallbackData* d) const {
        int start = d->CursorPos;
        while (start > 0) {
            const char c = d->Buf[start - 1];
            if (c == ' ' || c == '\t') {
                --start;  // the whitespace before the word belongs to it
                break;
            }
            --start;
        }
        return start;
    }

    // Refreshes the candidates for the word before the cursor, on Tab and, while the list is open,
    // from the Always callback. Fewer than two characters, or the same length as at the last
    // refresh, leave the list as it is, which spares a full search of the names on every frame.
    void Complete(ImGuiInputTextCallbackData* d) {
        const int start = WordStart(d);
        const int len = d->CursorPos - start;
        if (len < 2 || len == lastWordLength) return;
        lastWordLength = len;
        candidates = DebugConsole_Candidates(std::string(d->Buf + start, size_t(len)));
        if (!candidates.empty()) {
            completionOpen = true;
            highlighted = 0;
            reclaimFocus = true;
        }
    }

    int InputCallback(ImGuiInputTextCallbackData* d) {
        switch (d->EventFlag) {
            // Arrives on each frame in which the input is active. With the list open it either
            // follows the typing or, once a candidate has been accepted, swaps it in for the word
            // and closes the list.
            case ImGuiInputTextFlags_CallbackAlways:
                if (!completionOpen) break;
                if (chosen < 0) {
                    Complete(d);
                } else {
                    if (chosen < int32_t(candidates.size())) {
                        const int start = WordStart(d);
                        d->DeleteChars(start, d->CursorPos - start);
                        // DeleteChars has moved the cursor back to where the deleted text began,
                        // so the candidate goes into that place.
                        d->InsertChars(d->CursorPos, candidates[size_t(chosen)].c_str());
                    }
                    completionOpen = false;
                    chosen = highlighted = -1;
                }
                break;
            case ImGuiInputTextFlags_CallbackCompletion:
                Complete(d);
                break;
            case ImGuiInputTextFlags_CallbackHistory: {
                const bool up = d->EventKey == ImGuiKey_UpArrow;
                // An open list takes the arrow keys away from the history. The highlight wraps:
                // with three candidates, Up from 0 goes to 2 and Down from 2 goes to 0.
                if (completionOpen && !candidates.empty()) {
                    const int n = int(candidates.size());
                    highlighted = up ? (highlighted <= 0 ? n - 1 : highlighted - 1) : (highlighted + 1) % n;
                    scrollToHighlight = true;
                    break;
                }
                std::string line = d->Buf;
                if (DebugConsole_History(up, &line)) {
                    // A recalled line replaces the whole input. When the history is empty, the
                    // typed text is left untouched.
                    d->DeleteChars(0, d->BufTextLen);
                    d->InsertChars(0, line.c_str());
                }
                break;
            }
            default: break;
        }
        return 0;
    }

    void Draw() override {
        ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_FirstUseEver);
        const bool shown = ImGui::Begin("console", &open);
        bool focused = false;
        if (shown) {
            // Height of the separator and input line. Passed as a negative child height, it makes
            // the log fill all but this much of the window.
            const float footer = ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeightWithSpacing();
            ImGui::BeginChild("scrolling", ImVec2(0, -footer), false, ImGuiWindowFlags_HorizontalScrollbar);
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
            // The text comes with a length and goes to TextUnformatted with an explicit end, so it
            // needs no terminator and is not read as a format string.
            DebugOverlay_WithLog([](const char* t, size_t n, void*) { ImGui::TextUnformatted(t, t + n); }, nullptr);
            ImGui::PopStyleVar();
            if (scrollToBottom) ImGui::SetScrollHereY(1.0f);
            ImGui::EndChild();
            ImGui::Separator();
            if (ImGui::IsWindowAppearing() || reclaimFocus) {
                // Focus goes to the next widget submitted, so this must stay ahead of InputText.
                ImGui::SetKeyboardFocusHere();
                reclaimFocus = false;
            }
            // A negative width leaves that much room at the right edge, here for the Clear and
            // Copy buttons.
            ImGui::PushItemWidth(-12 * ImGui::GetStyle().ItemSpacing.x);
            ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion |
                                        ImGuiInputTextFlags_CallbackHistory | ImGuiInputTextFlags_CallbackAlways;
            if (completionOpen) flags |= ImGuiInputTextFlags_AlwaysOverwrite;
            // Taken before InputText moves the cursor; the completion popup is placed from it.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            if (ImGui::InputText("##Console", input, sizeof input, flags, Callback, this)) {
                // With the list open, Enter accepts the highlighted candidate instead of running
                // the line; the line runs on a later Enter, once the list is closed.
                if (completionOpen) {
                    chosen = highlighted;
                } else {
                    scrollToBottom = true;
                    // Must come before the buffer is cleared, since it reads the line from there.
                    DebugConsole_Submit(input);
                    input[0] = 0;
                    reclaimFocus = true;
                    // DebugConsole_Submit returns early on a blank line and leaves the cursor
                    // alone, so it is reset here for that case too.
                    s_historyCursor = -1;
                    completionOpen = false;
                    highlighted = -1;
                }
            }
            const float lineW = ImGui::CalcItemWidth();
            ImGui::PopItemWidth();
            // Enter or a click takes the focus from the input, and its callback does not run while
            // it is inactive. An offset of -1 refocuses the widget just submitted, so the callback
            // can put the candidate in.
            if (chosen >= 0) ImGui::SetKeyboardFocusHere(-1);
            // Escape resets the line and the list, but just while no widget is active; during
            // editing, the input field handles the key itself.
            if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && !ImGui::IsAnyItemActive() &&
                !ImGui::IsMouseClicked(0) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
                completionOpen = false;
                chosen = highlighted = -1;
                input[0] = 0;
                reclaimFocus = true;
            }
            popupPos = ImVec2(at.x, at.y + ImGui::GetFrameHeight());
            popupSize = ImVec2(lineW - 60, ImGui::GetFrameHeightWithSpacing() * 4);
            ImGui::SameLine();
            if (ImGui::Button("Clear")) DebugOverlay_ClearLog();
            ImGui::SameLine();
            if (ImGui::Button("Copy")) ImGui::LogToClipboard();
        }
        StoreCollapsed();
        // Focus queries concern the current window, so this is read before End; the popup drawn
        // afterwards uses it to decide whether to stay open.
        focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootWindow);
        ImGui::End();
        if (shown && completionOpen) DrawCompletionPopup(focused);
    }

    void DrawCompletionPopup(bool consoleFocused) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
        ImGui::SetNextWindowPos(popupPos, ImGuiCond_Always);
        ImGui::SetNextWindowSize(popupSize, ImGuiCond_Always);
        const ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                   ImGuiWindowFlags_HorizontalScrollbar;
        ImGui::Begin("input_popup", nullptr, f);
        // Keeps Tab from stepping onto the rows, as the keyboard belongs to the input line.
        ImGui::PushAllowKeyboardFocus(false);
        for (size_t i = 0; i < candidates.size(); ++i) {
            // Identifies rows by index, since the same name can appear twice in the list and equal
            // labels would clash.
            ImGui::PushID(int(i));
            const bool hi = int32_t(i) == highlighted;
            if (hi) ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(1, 0, 0, 1));
            if (ImGui::Selectable(candidates[i].c_str(), hi)) chosen = int32_t(i);
            if (hi) {
                ImGui::PopStyleColor();
                if (scrollToHighlight) {
                    // Scrolls once per arrow key press; doing so on every frame would fight the
                    // mouse wheel.
                    ImGui::SetScrollHereY(0.5f);
                    scrollToHighlight = false;
                }
            }
            ImGui::PopID();
        }
        ImGui::PopAllowKeyboardFocus();
        const bool popupFocused = ImGui::IsWindowFocused();
        ImGui::End();
        ImGui::PopStyleVar();
        // The list closes once neither it nor the console has the focus. The popup's own focus has
        // to count, or pressing the mouse on a row would close the list before the click was
        // complete.
        if (!popupFocused && !consoleFocused) completionOpen = false;
    }
};

// ---- Audio ----------------------------------------------------------------------------
// The lowest and highest sample values seen (the plots' vertical range).
float s_audioLow = 3.4028235e38f, s_audioHigh = 1.1754944e-38f;

class KNAudioWindow : public KNDebugWindowBase {
public:
    KNAudioWindow() : KNDebugWindowBase("Audio", kOverlayAudioWindow) {}
    void Draw() override {
        // Asked for on each drawn frame, so capture starts as soon as the window is shown;
        // StoreOpen ends it.
        Audio_SetMixCapture(true);
        ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
        if (ImGui::Begin("Audio", &open)) {
            ImGui::BeginChild("##Audio");
            DrawMixes();
            DrawVoices();
            ImGui::EndChild();
        }
        StoreCollapsed();
        ImGui::End();
    }
    // The base call records the closed state first; then capture is switched off, as nobody is
    // looking at the buffers any more.
    void StoreOpen() override {
        KNDebugWindowBase::StoreOpen();
        if (!open) Audio_SetMixCapture(false);
    }

private:
    std::vector<AudioMixBuffer> mixes;
    std::vector<AudioVoiceInfo> voices;
    // Sample points per channel, kept between frames to reuse their memory. The series passed to
    // PlotLines point into them.
    std::vector<ImVec2> points[8];

    void DrawMixes() {
        static const ImU32 kColours[8] = {0xffffb04cu, 0xff4ca0ffu, 0xff4cff7au, 0xffff4cd2u,
                                          0xff4cf0ffu, 0xffb0b0b0u, 0xff7a4cffu, 0xff4c7affu};
        Audio_MixBuffers(&mixes);
        for (size_t m = 0; m < mixes.size(); ++m) {
            const AudioMixBuffer& mix = mixes[m];
            // Also guards the division by mix.channels below.
            if (mix.data.empty() || mix.channels <= 0) continue;
            char title[32];
            std::snprintf(title, sizeof title, "mix%d", int(m));
            if (!ImGui::CollapsingHeader(title, ImGuiTreeNodeFlags_DefaultOpen)) continue;
            const int channels = std::min(mix.channels, 8);
            // samples counts all channels together: 1024 samples in stereo make 512 points per
            // channel. The division uses the real channel count, even when just the first eight
            // are plotted.
            const int count = mix.samples / mix.channels;
            PlotSeries series[8];
            char labels[8][16];
            for (int ch = 0; ch < channels; ++ch) {
                points[ch].resize(size_t(std::max(count, 0)));
                // Reading the samples also widens s_audioLow and s_audioHigh, so this has to
                // finish before PlotLines takes them as its limits; a new peak then fits at once.
                for (int i = 0; i < count; ++i)
                    points[ch][size_t(i)] = ImVec2(float(i), DebugAudio_Sample(mix.data.data(), mix.data.size(),
                                                                               mix.channels, mix.bytes, i, ch));
                std::snprintf(labels[ch], sizeof labels[ch], "ch%d", ch);
                series[ch] = PlotSeries{labels[ch], points[ch].data(), count, 0, kColours[ch]};
            }
            char id[32];
            std::snprintf(id, sizeof id, "##mix%d", int(m));
            // The range ends at count - 1 so that the last sample meets the right edge; with one
            // sample or none it ends at 1, which keeps the range from being empty.
            PlotLines(id, 200, 0, count > 1 ? count - 1 : 1, s_audioLow, s_audioHigh, series, channels, true);
        }
    }

    void DrawVoices() {
        // EndTable may be called only after BeginTable returned true, hence the early return.
        if (!ImGui::BeginTable("##AudioTable", 8)) return;
        static const char* const kColumns[] = {"source", "buffer", "numProcessed", "numQueued", "gain"};
        for (const char* c : kColumns) ImGui::TableSetupColumn(c, ImGuiTableColumnFlags_WidthFixed, 50);
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, 0);
        ImGui::TableSetupColumn("pos", ImGuiTableColumnFlags_WidthFixed, 100);
        ImGui::TableHeadersRow();
        Audio_GetVoiceSnapshot(&voices);
        for (const AudioVoiceInfo& v : voices) {
            // Voices in states outside 1 to 3 get no row. The state picks the text colour: 1
            // white, 2 yellow, 3 red.
            if (v.state < 1 || v.state > 3) continue;
            const ImVec4 colour = v.state == 1 ? ImVec4(1, 1, 1, 1) : v.state == 2 ? ImVec4(1, 1, 0, 1) : ImVec4(1, 0, 0, 1);
            ImGui::TableNextRow();
            // Same order as kColumns, since cells are filled from left to right.
            const int32_t numbers[5] = {v.source, v.buffer, v.processed, v.queued, v.gain};
            for (int32_t n : numbers) {
                ImGui::TableNextColumn();
                ImGui::TextColored(colour, "%d", n);
            }
            ImGui::TableNextColumn();
            ImGui::TextColored(colour, "%-10s", v.name.c_str());
            ImGui::TableNextColumn();
            ImGui::TextColored(colour, "%08x", uint32_t(v.position));
        }
        ImGui::EndTable();
    }
};

// ---- DebugView ------------------------------------------------------------------------
class KNDebugViewControl : public KNDebugWindowBase {
public:
    KNDebugViewControl() : KNDebugWindowBase("DebugView", kOverlayDebugView) {}
    void Draw() override { DebugViews_DrawAll(); }
};

}  // namespace

// Keeps its own copy of the name, so the destructor can free it whatever the caller passed in.
KNDebugWindowBase::KNDebugWindowBase(const char* windowName, uint32_t windowBit)
    : name(OwnedCopy(windowName)), bit(windowBit) {}

KNDebugWindowBase::~KNDebugWindowBase() { KN_FREE(name); }

// Takes the open state from the overlay's flag word before drawing. The overlay's own shown bit is
// masked out, so it cannot open a window by itself; a window without a bit keeps its own open
// value.
void KNDebugWindowBase::UpdateOpen() {
    if (bit) open = (bit & g_DebugOverlay.shown & ~kOverlayShown) != 0;
}

// Both settings apply to the next ImGui::Begin, so this has to run just before Draw. The collapsed
// state is forced each time, which makes the overlay's word the authority over what ImGui
// remembers.
void KNDebugWindowBase::PrepareWindow() {
    ImGui::SetNextWindowCollapsed((bit & g_DebugOverlay.collapsed & ~kOverlayShown) != 0, ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(float(g_DebugOverlay.alpha));
}

// Call between Begin and End, because it asks about the current window. It carries a click on the
// collapse arrow into the word that PrepareWindow applies next time.
void KNDebugWindowBase::StoreCollapsed() {
    if (ImGui::IsWindowCollapsed()) g_DebugOverlay.collapsed |= bit;
    else g_DebugOverlay.collapsed &= ~bit;
}

// Counterpart of UpdateOpen, for use after Draw: the close button clears open through the pointer
// given to Begin, and without this write-back UpdateOpen would open the window again.
void KNDebugWindowBase::StoreOpen() {
    if (!bit) return;
    if (open) g_DebugOverlay.shown |= bit;
    else g_DebugOverlay.shown &= ~bit;
}

void DebugWindows_Create() {
    // A second call changes nothing, so the windows and the state they hold exist once.
    if (s_chain) return;
    auto* fps = new KNFPSWindow;
    s_log = new KNLogWindow;
    auto* audio = new KNAudioWindow;
    auto* view = new KNDebugViewControl;
    fps->next = s_log;
    s_log->next = audio;
    audio->next = view;
    s_chain = fps;
}

KNDebugWindowBase* DebugWindows_First() { return s_chain; }
// DrawBar divides by this value, so it must be greater than zero.
void DebugWindows_SetFpsBarSpan(float micros) { s_barSpan = micros; }

// Quotes switch whitespace splitting off and on but stay in the text until the end. Runs of
// whitespace yield no empty arguments, and an unclosed quote runs to the end of the line.
std::vector<std::string> DebugConsole_SplitArguments(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            cur += c;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    // Drops the quotes just where they enclose the whole argument: "a b" becomes a b, x"c d" keeps
    // its quotes, and a bare pair of quotes gives an empty argument.
    for (std::string& a : out)
        if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    return out;
}

void DebugConsole_Submit(const char* line) {
    const std::vector<std::string> args = DebugConsole_SplitArguments(line ? line : "");
    // A null or blank line leaves no trace in the history or the log. Past this point line cannot
    // be null, since it yielded an argument.
    if (args.empty()) return;
    History().push_back(new LogText(line));
    s_historyCursor = -1;
    // Echoed before the command runs, so the log shows the line above its output.
    g_pConsole->Output(">%s\n", line);
    Execute(args);
}

// Steps through the history and wraps at both ends. With three entries the first call gives entry
// 2, the newest, for Up and Down alike; further Up calls give 1, 0 and 2 again.
bool DebugConsole_History(bool up, std::string* input) {
    const int n = int(History().size());
    if (n == 0) return false;
    if (s_historyCursor < 0) s_historyCursor = n - 1;
    else if (up) s_historyCursor = s_historyCursor == 0 ? n - 1 : s_historyCursor - 1;
    else s_historyCursor = s_historyCursor == n - 1 ? 0 : s_historyCursor + 1;
    *input = History()[size_t(s_historyCursor)]->label;
    return true;
}

void DebugConsole_ResetHistoryCursor() { s_historyCursor = -1; }

std::vector<std::string> DebugConsole_Candidates(const std::string& word) {
    std::vector<std::string> list;
    std::set<std::string> seen;
    // Matches the word anywhere in the name, with case counting; an empty word matches every name.
    // Accepted names also go into seen, which the pass over the string entries consults.
    auto add = [&](const char* name) {
        if (name && std::strstr(name, word.c_str())) {
            list.push_back(name);
            seen.insert(name);
        }
    };
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i) {
        const char* n = g_BuiltinTable.entries[i].name;
        // Leaves out reserved functions and names with '@' as first or second character. Testing
        // n[0] first keeps the check from reading past an empty name.
        if (!n || Builtin_IsReserved(i) || n[0] == '@' || (n[0] && n[1] == '@')) continue;
        add(n);
    }
    for (int32_t i = 0; i < Variable_BuiltIn_Count(); ++i) add(Variable_BuiltIn_GetName(i));
    for (int32_t i = 0; i < Object_Count(); ++i) {
        const char* n = Object_GetName(i);
        if (n && std::strcmp(n, "<undefined>") != 0) add(n);
    }
    // These are general strings, not just names, so text containing a space, a line break or '@'
    // is passed over. The check of seen keeps out names already listed, as well as repeats among
    // the strings. The text starts 4 bytes into the entry.
    for (const uint8_t* e : g_GameForm.stringEntries) {
        if (!e) continue;
        const char* s = reinterpret_cast<const char*>(e + 4);
        if (std::strpbrk(s, " \r\n@") || seen.count(s)) continue;
        add(s);
    }
    // Names that begin with the word come first, then shorter ones, then alphabetical order: for
    // "draw" the list might run draw_self, draw_text, withdraw. The first row is the one
    // highlighted, so Enter takes the closest match.
    std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
        const bool sa = StartsWith(a, word), sb = StartsWith(b, word);
        if (sa != sb) return sa;
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    });
    return list;
}


float DebugAudio_Sample(const uint8_t* data, size_t size, int32_t channels, int32_t bytes, int32_t index,
                        int32_t channel) {
    float value = 0;
    // Byte position in the interleaved block, worked out in 64 bits so that large indices do not
    // overflow. In 16-bit stereo, index 3 of channel 1 is at (3 * 2 + 1) * 2 = 14.
    const int64_t at = (int64_t(index) * channels + channel) * bytes;
    // The whole sample must lie inside the block, not just its first byte. at is tested for being
    // negative before the unsigned cast, which would turn it into a huge number.
    if (data && index >= 0 && channel >= 0 && at >= 0 && uint64_t(at) + uint64_t(bytes) <= size) {
        if (bytes == 4) {
            // Copied byte by byte because the block gives no promise of alignment for a float.
            std::memcpy(&value, data + at, 4);
        } else if (bytes == 2) {
            int16_t v;
            std::memcpy(&v, data + at, 2);
            // The factor is 1/32768, so -32768 becomes -1 and 16384 becomes 0.5.
            value = float(v) * 3.0517578125e-05f;
        }
    }
    // Runs for unreadable samples too, so their 0 counts towards the range.
    s_audioLow = std::min(s_audioLow, value);
    s_audioHigh = std::max(s_audioHigh, value);
    return value;
}

// Both pointers must be valid. Until a first sample has been read, low is greater than high, which
// PlotLines treats as an empty range.
void DebugAudio_SeenRange(float* low, float* high) {
    *low = s_audioLow;
    *high = s_audioHigh;
}
