// Timelines: the "TMLN" reader, the table of timelines by index and the
// editing of moments behind the timeline builtins.
#include "game/TimeLine_Main.h"

#include "core/AssetNames.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "core/RValue.h"
#include "game/Event.h"
#include "game/Runner_Form.h"

namespace {
// Keeps timelines in a table of slots: a timeline's index is its slot number, and a slot without a
// CTimeLine is a gap that lookups treat as missing. TimeLine_Load empties the table and has
// LoadFromChunk build the timelines, while TimeLine_Add and TimeLine_Delete change it at run time.
// A CTimeLine holds two parallel vectors, m_times and m_handlers, which must change together. A
// name points into the image or, for an added timeline, at ownedName, and FreeSlot releases just
// the latter.
struct Slot {
    CTimeLine* tl = nullptr;
    const char* name = nullptr;
    char* ownedName = nullptr;
};
std::vector<Slot> s_slots;

void FreeSlot(Slot& s) {
    delete s.tl;
    VM_FreeMemory(s.ownedName);
    s = Slot();
}
}  // namespace

CTimeLine::~CTimeLine() { Clear(); }

void CTimeLine::Drop(Handler& h) {
    delete h.event;
    h = Handler();
}

void CTimeLine::Clear() {
    for (Handler& h : m_handlers) Drop(h);
    m_handlers.clear();
    m_times.clear();
}

// A record holds a name offset, the moment count at rec + 4 and, from rec + 8, pairs of a time and
// the offset of an event list.
bool CTimeLine::LoadFromChunk(const uint8_t* image, uint64_t imageSize, uint64_t rec, int32_t* missingCode,
                              uint32_t* badMoment) {
    Clear();
    FormView v{image, imageSize};
    uint32_t n = 0;
    v.U32(rec + 4, &n);
    // A count that does not fit is cut to what does: an image of 100 bytes with rec = 60 leaves
    // (100 - 60 - 8) / 8 = 4 pairs. TimeLine_Load refuses such a record before calling this.
    if (!v.Has(rec + 8, 8ull * n)) n = v.Has(rec + 8, 0) ? (uint32_t)((imageSize - rec - 8) / 8) : 0;
    m_times.resize(n);
    m_handlers.resize(n);
    for (uint32_t k = 0; k < n; k++) {
        uint32_t list = 0;
        v.I32(rec + 8 + 8ull * k, &m_times[k]);
        v.U32(rec + 12 + 8ull * k, &list);
        auto* e = new CEvent();
        int32_t missing = -1;
        const bool whole = e->Load(image, imageSize, list, &missing);
        // Stored before the result is looked at, so that Clear releases the event even when its
        // load failed.
        m_handlers[k].event = e;
        if (!whole) {
            if (missingCode) *missingCode = missing;
            if (badMoment) *badMoment = k;
            return false;
        }
    }
    return true;
}

CEvent* CTimeLine::GetEvent(int32_t pos) const {
    return (pos >= 0 && pos < GetMomentCount()) ? m_handlers[(size_t)pos].event : nullptr;
}
int32_t CTimeLine::GetMomentScript(int32_t pos) const {
    if (pos < 0 || pos >= GetMomentCount()) return -1;
    const intptr_t t = m_handlers[(size_t)pos].tagged;
    return (t & 1) ? (int32_t)(t >> 1) : -1;
}
int32_t CTimeLine::GetMomentTime(int32_t pos) const {
    return (pos >= 0 && pos < GetMomentCount()) ? m_times[(size_t)pos] : 0;
}
// The binary search needs m_times in ascending order; AddMomentScript inserts with that in mind.
int32_t CTimeLine::FindMoment(int32_t time) const {
    auto it = std::lower_bound(m_times.begin(), m_times.end(), time);
    return (it != m_times.end() && *it == time) ? (int32_t)(it - m_times.begin()) : -1;
}
// With times 0, 30, 60 and x = 30.5 this gives 2, and LastMomentAtOrBefore gives 1. When no moment
// qualifies, this gives the moment count and the other gives -1.
int32_t CTimeLine::FirstMomentAtOrAfter(double x) const {
    for (size_t i = 0; i < m_times.size(); i++)
        if (m_times[i] >= x) return (int32_t)i;
    return GetMomentCount();
}
int32_t CTimeLine::LastMomentAtOrBefore(double x) const {
    for (size_t i = m_times.size(); i-- > 0;)
        if (m_times[i] <= x) return (int32_t)i;
    return -1;
}
void CTimeLine::ClearMoment(int32_t time) {
    const int32_t pos = FindMoment(time);
    if (pos < 0) return;
    Drop(m_handlers[(size_t)pos]);
    m_handlers.erase(m_handlers.begin() + pos);
    m_times.erase(m_times.begin() + pos);
}
void CTimeLine::AddMomentScript(int32_t time, int32_t script) {
    auto it = std::lower_bound(m_times.begin(), m_times.end(), time);
    // Worked out before the insert, which invalidates the iterator. If the time is already
    // present, the new moment goes in front of the old one and FindMoment finds the new one.
    const size_t pos = (size_t)(it - m_times.begin());
    m_times.insert(it, time);
    Handler h;
    // A script is kept as an odd number: 7 becomes 15, and GetMomentScript shifts 15 back to 7.
    // The low bit tells script 0, stored as 1, from no script.
    h.tagged = (intptr_t)script * 2 + 1;
    m_handlers.insert(m_handlers.begin() + (ptrdiff_t)pos, h);
}
void CTimeLine::SetMomentScript(int32_t time, int32_t script) {
    const int32_t pos = FindMoment(time);
    if (pos < 0) {
        AddMomentScript(time, script);
        return;
    }
    Drop(m_handlers[(size_t)pos]);
    m_handlers[(size_t)pos].tagged = (intptr_t)script * 2 + 1;
}

void TimeLine_Init() { TimeLine_Free(); }

void TimeLine_Free() {
    AssetNames_Changed();
    for (Slot& s : s_slots) FreeSlot(s);
    s_slots.clear();
}

bool TimeLine_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView p{payload, size}, img{image, imageSize};
    TimeLine_Free();
    uint32_t n = 0;
    // A count past the chunk, or moments past the file, are damage: the
    // timelines would quietly lose their last entries.
    if (!p.U32(0, &n) || n > (size - 4) / 4) {
        g_pConsole->Output("TMLN chunk names %u records but has room for %u\n", n, size >= 4 ? (size - 4) / 4 : 0);
        return false;
    }
    // All slots exist from the start, so a skipped record leaves a gap and later timelines keep
    // their index.
    s_slots.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t rec = 0, nameOff = 0, moments = 0;
        p.U32(4 + 4ull * i, &rec);
        if (!rec || !img.U32(rec, &nameOff)) continue;
        if (!img.U32(rec + 4ull, &moments) || !img.Has(rec + 8ull, 8ull * moments)) {
            g_pConsole->Output("Timeline %u: its %u moments run past the end of the file\n", i, moments);
            return false;
        }
        s_slots[i].tl = new CTimeLine();
        int32_t missing = -1;
        uint32_t moment = 0;
        const bool whole = s_slots[i].tl->LoadFromChunk(image, imageSize, rec, &missing, &moment);
        // Points into the image, so the image must outlive this slot.
        s_slots[i].name = img.Str(nameOff);
        if (!whole) {
            Form_Fatal("Error on load\nThe TMLN chunk is damaged: moment %u of timeline %u names code %d, outside "
                       "the %zu units of the CODE chunk\n",
                       moment, i, missing, g_GameForm.codeOffsets.size());
            return false;
        }
    }
    return true;
}

bool TimeLine_Prepare() {
    for (size_t i = 0; i < s_slots.size(); i++) {
        CTimeLine* tl = s_slots[i].tl;
        if (!tl) continue;
        event_object = (int32_t)i;
        for (int32_t k = 0; k < tl->GetMomentCount(); k++) {
            event_type = 100000;
            event_number = tl->GetMomentTime(k);
        }
    }
    return true;
}

// Counts gaps too; TimeLine_CountExisting leaves them out.
int32_t TimeLine_Count() { return (int32_t)s_slots.size(); }
CTimeLine* TimeLine_Get(int32_t i) { return (i >= 0 && (size_t)i < s_slots.size()) ? s_slots[(size_t)i].tl : nullptr; }
bool TimeLine_Exists(int32_t i) { return TimeLine_Get(i) != nullptr; }
const char* TimeLine_GetName(int32_t i) {
    if (!TimeLine_Exists(i)) return "<undefined>";
    const char* n = s_slots[(size_t)i].name;
    return n ? n : "<undefined>";
}
int32_t TimeLine_Find(const char* name) {
    if (!name) return -1;
    for (size_t i = 0; i < s_slots.size(); i++)
        if (s_slots[i].tl && s_slots[i].name && std::strcmp(s_slots[i].name, name) == 0) return (int32_t)i;
    return -1;
}
// Appends to out without clearing it first.
void TimeLine_GetIndices(std::vector<int32_t>* out) {
    for (size_t i = 0; i < s_slots.size(); i++)
        if (s_slots[i].tl) out->push_back((int32_t)i);
}
int32_t TimeLine_CountExisting() {
    int32_t n = 0;
    for (const Slot& s : s_slots) n += s.tl != nullptr;
    return n;
}

// A new timeline goes to the end and does not fill a gap: with 3 slots it gets index 3 and the
// name "__newtimeline3".
int32_t TimeLine_Add() {
    const int32_t index = (int32_t)s_slots.size();
    Slot s;
    s.tl = new CTimeLine();
    s.ownedName = String_Duplicate(("__newtimeline" + std::to_string(index)).c_str());
    s.name = s.ownedName;
    s_slots.push_back(s);
    AssetNames_Changed();
    return index;
}

bool TimeLine_Delete(int32_t index) {
    if (!TimeLine_Exists(index)) return false;
    FreeSlot(s_slots[(size_t)index]);
    // Later timelines move down one index: deleting 0 from A, B, C gives B, C and a gap, and
    // TimeLine_Count stays 3.
    for (size_t i = (size_t)index; i + 1 < s_slots.size(); i++) s_slots[i] = s_slots[i + 1];
    // After a shift this slot still holds the pointers copied down from it; if it kept them, two
    // slots would free the same timeline.
    s_slots.back() = Slot();
    AssetNames_Changed();
    return true;
}
