// What the debugger asks of the game's state beyond the VM: instance
// records and the room's instance list, the data-structure tables' sizes,
// windows over one structure's contents and the element setters.
#include <cmath>

#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "data/DS_Grid.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "data/DS_Priority.h"
#include "data/DS_Stack.h"
#include "debug/DebugLink.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "game/Runner_Form.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"

namespace {

// A builtin instance variable as the getters answer it (undefined when the
// runner has no such variable or the read fails).
RValue ReadBuiltin(CInstance* inst, const char* name, int32_t index = 0) {
    // Undefined is the starting value, so each early return and the failed read below hand back
    // something the caller can convert or release.
    RValue v;
    RValue_InitUndefined(&v);
    const int id = g_pfnVariableBuiltInFind ? g_pfnVariableBuiltInFind(name) : -1;
    if (id < 0 || !g_VMVariableHooks.getBuiltin) return v;
    // The old flag is saved and put back instead of simply being cleared, because the caller may
    // already have errors suppressed. The catch below makes sure an exception cannot skip that
    // restore.
    const bool suppressed = g_ErrorsSuppressed;
    g_ErrorsSuppressed = true;
    try {
        if (!g_VMVariableHooks.getBuiltin(inst, id, index, &v)) RValue_InitUndefined(&v);
    } catch (ZQKNLException&) {
        RValue_InitUndefined(&v);
    }
    g_ErrorsSuppressed = suppressed;
    return v;
}

// Converts the four numeric kinds to a double; strings, undefined and other kinds give the
// fallback. A bool is stored as a real, so it shares that case.
double AsNumber(const RValue& v, double fallback) {
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL: return v.val;
    case VALUE_INT32: return v.v32;
    case VALUE_INT64: return double(v.v64);
    default: return fallback;
    }
}

// The value is released once its number has been copied out, since a getter may answer with a kind
// that owns memory. NaN also becomes the fallback, because U and the callers below cast the result
// to integers and such a cast of NaN is undefined.
double Number(CInstance* inst, const char* name, double fallback = 0, int32_t index = 0) {
    RValue v = ReadBuiltin(inst, name, index);
    const double d = AsNumber(v, fallback);
    RValue_Release(&v);
    return std::isnan(d) ? fallback : d;
}

void F(DbgWriter& b, CInstance* inst, const char* name, double fallback = 0) { b.F32(float(Number(inst, name, fallback))); }
// The cast goes through int64 because converting a negative double straight to unsigned is
// undefined. A sprite_index of -1 thus arrives as 0xFFFFFFFF.
void U(DbgWriter& b, CInstance* inst, const char* name, double fallback = 0) {
    b.U32(uint32_t(int64_t(Number(inst, name, fallback))));
}

}  // namespace

CInstance* Debug_FindInstance(int32_t id) { return InstanceMap_Find(id); }

// Writes one instance as a flat record without field tags: the debugger knows a field only by its
// position and width. Adding, dropping or reordering a write shifts everything after it. A
// variable that cannot be read still takes its place, filled with its fallback.
void Debug_WriteInstance(DbgWriter& b, CInstance* inst) {
    b.U32(uint32_t(inst->i_id));
    b.U32(uint32_t(inst->i_objectindex));
    b.F32(inst->i_x);
    b.F32(inst->i_y);
    for (const char* n : {"direction", "friction", "gravity", "gravity_direction", "hspeed", "vspeed", "speed",
                          "xprevious", "yprevious"})
        F(b, inst, n);
    U(b, inst, "sprite_index", -1);
    F(b, inst, "image_alpha", 1);
    F(b, inst, "image_angle");
    U(b, inst, "image_blend");
    F(b, inst, "image_index");
    U(b, inst, "image_number");
    for (const char* n : {"image_speed", "image_xscale", "image_yscale"}) F(b, inst, n, 1);
    // All twelve alarms are sent whether set or not, with -1 standing for one that cannot be read.
    for (int32_t i = 0; i < 12; ++i) b.U32(uint32_t(int64_t(Number(inst, "alarm", -1, i))));
    U(b, inst, "path_index", -1);
    F(b, inst, "path_position");
    F(b, inst, "path_positionprevious");
    U(b, inst, "path_endaction");
    F(b, inst, "path_scale", 1);
    F(b, inst, "path_speed");
    F(b, inst, "path_orientation");
    F(b, inst, "xstart");
    F(b, inst, "ystart");
    U(b, inst, "persistent");
    F(b, inst, "depth");
    U(b, inst, "visible");
    b.S32(int32_t(Number(inst, "mask_index", -1)));
    U(b, inst, "solid");
    // The box getters bring an out-of-date box up to date first.
    for (const char* n : {"bbox_top", "bbox_bottom", "bbox_left", "bbox_right"}) F(b, inst, n);
    const double sx = Number(inst, "image_xscale", 1), sy = Number(inst, "image_yscale", 1);
    if (Number(inst, "sprite_index", -1) >= 0) {
        b.F32(float(Number(inst, "sprite_width")));
        b.F32(float(Number(inst, "sprite_height")));
        b.F32(float(Number(inst, "sprite_xoffset") * sx));
        b.F32(float(Number(inst, "sprite_yoffset") * sy));
    } else {
        // Without a sprite, four zeros take the place of width, height and the two offsets, so the
        // record keeps its layout.
        for (int i = 0; i < 4; ++i) b.F32(0);
    }
    // Physics fields are read only when phy_active is nonzero. Otherwise pf and pu write zeros of
    // the same width without calling the getters.
    const bool body = Number(inst, "phy_active") != 0;
    auto pf = [&](const char* n) { b.F32(body ? float(Number(inst, n)) : 0.0f); };
    auto pu = [&](const char* n) { b.U32(body ? uint32_t(int64_t(Number(inst, n))) : 0u); };
    pu("phy_active");
    pu("phy_fixed_rotation");
    for (const char* n : {"phy_rotation", "phy_linear_velocity_x", "phy_linear_velocity_y", "phy_speed_x",
                          "phy_speed_y", "phy_position_x", "phy_position_y", "phy_angular_velocity"})
        pf(n);
    pu("phy_bullet");
    pf("phy_com_x");
    pf("phy_com_y");
    pu("phy_dynamic");
    pu("phy_kinematic");
    pf("phy_inertia");
    pf("phy_mass");
    pu("phy_sleeping");
    U(b, inst, "timeline_index", -1);
    U(b, inst, "timeline_running");
    F(b, inst, "timeline_speed", -1);
    F(b, inst, "timeline_position", -1);
    U(b, inst, "timeline_loop");
    // Only version2 games carry this field, so their record is one float longer from here on.
    if (g_GameForm.version2) F(b, inst, "layer", -1);
    // The sequence goes out as a tagged value, undefined when it cannot be read. It is released
    // here because ReadBuiltin hands its result to the caller.
    RValue seq = ReadBuiltin(inst, "sequence_instance");
    Debug_WriteValue(&seq, b);
    RValue_Release(&seq);
    // The instance's own variables: by id below the limit the game-data
    // packet announced, by name above it.
    const size_t at = b.Mark();
    uint32_t n = 0;
    if (ZQObjectBase* o = VM_AsObject(inst); o && o->m_properties) {
        o->m_properties->ForEach([&](auto& e) {
            // Unset slots are skipped before the count goes up, so the number patched in below
            // matches the entries written.
            if (!e.value || e.value->Kind() == VALUE_UNSET) return;
            // WriteFunctions sets this limit when it sends the name table. With 50 names it is
            // 100050: key 100049 goes out as a bare id, while 100050, added later, goes out as -1
            // and its name.
            if (e.key < g_DebugInstanceVarLimit) {
                b.S32(e.key);
            } else {
                b.S32(-1);
                b.String(Variable_GetName(0, e.key));
            }
            Debug_WriteValue(e.value, b);
            ++n;
        });
    }
    b.Patch(at, n);
}

// Writes an id and object index pair for each instance on the room's active list. The count is
// reserved first and patched after the walk; when the list is not wanted or no room is current,
// only that count word is written.
void Debug_WriteInstanceList(DbgWriter& b, bool wanted) {
    const size_t at = b.Mark();
    if (!wanted || !g_CurrentRoom) return;
    uint32_t n = 0;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        b.U32(uint32_t(i->i_id));
        b.U32(uint32_t(i->i_objectindex));
        ++n;
    }
    b.Patch(at, n);
}

// The order here is list, stack, map, queue, priority, grid. It differs from the kind numbers in
// kKindTypes, so the two cannot share one table.
void Debug_WriteDSCounts(DbgWriter& b) {
    for (int32_t t : {kDSList, kDSStack, kDSMap, kDSQueue, kDSPriority, kDSGrid}) b.U32(uint32_t(DS_Table(t).count));
}

namespace {

// Indexed by the debugger's kind number. The switches below cast the pointer by that same number,
// so an entry moved here without its case would read one structure as another.
constexpr int32_t kKindTypes[6] = {kDSList, kDSMap, kDSStack, kDSQueue, kDSPriority, kDSGrid};

void* Structure(int32_t kind, int32_t index) {
    if (kind < 0 || kind > 5) return nullptr;
    return DS_Table(kKindTypes[kind]).At(index);
}

}  // namespace

// Writes a window over one structure, beginning at start. The lock is held throughout because raw
// pointers into the structure are used until the last value is written.
void Debug_WriteDSContents(DbgWriter& b, int32_t kind, int32_t index, int32_t start) {
    DSLockGuard lock;
    void* p = Structure(kind, index);
    if (!p) {
        // All ones where the size would stand tells the debugger that there is no such structure.
        b.U32(0xFFFFFFFFu);
        return;
    }
    switch (kind) {
    case 0: {
        auto* l = static_cast<CDS_List*>(p);
        const int32_t count = Debug_WriteDSWindowHeader(b, l->Size(), start);
        // The header call gets start as it came, while the loop needs a real index, so a negative
        // start reads from element 0.
        const int32_t from = start < 0 ? 0 : start;
        for (int32_t i = 0; i < count; ++i) Debug_WriteValue(l->Get(from + i), b);
        break;
    }
    case 2: {
        auto* s = static_cast<CDS_Stack*>(p);
        const int32_t size = s->Size();
        const int32_t count = Debug_WriteDSWindowHeader(b, size, start);
        const int32_t from = start < 0 ? 0 : start;
        // Stacks are listed from the top: with 5 values, position 0 is index 4 and position 4 is
        // index 0.
        for (int32_t i = 0; i < count; ++i) Debug_WriteValue(&s->Values()[size - 1 - (from + i)], b);
        break;
    }
    case 3: {
        auto* q = static_cast<CDS_Queue*>(p);
        const int32_t count = Debug_WriteDSWindowHeader(b, q->Size(), start);
        const int32_t from = start < 0 ? 0 : start;
        // Positions count from the queue's head, which need not be index 0 of the value array.
        for (int32_t i = 0; i < count; ++i) Debug_WriteValue(&q->Values()[q->HeadIndex() + from + i], b);
        break;
    }
    case 4: {
        auto* pq = static_cast<CDS_Priority*>(p);
        const int32_t count = Debug_WriteDSWindowHeader(b, pq->Size(), start);
        const int32_t from = start < 0 ? 0 : start;
        for (int32_t i = 0; i < count; ++i) {
            Debug_WriteValue(&pq->ValueAt(from + i), b);
            const RValue& pr = pq->PriorityAt(from + i);
            // Each value is followed by its priority as a plain double; a priority that is not a
            // number is sent as 0.
            b.F64(AsNumber(pr, 0));
        }
        break;
    }
    case 1: {
        auto* m = static_cast<CDS_Map*>(p);
        const int32_t count = Debug_WriteDSWindowHeader(b, m->Size(), start);
        const int32_t from = start < 0 ? 0 : start;
        // A map has no access by position, so the window is reached by stepping from the first
        // node.
        const CDS_Map::Node* n = m->First();
        for (int32_t i = 0; i < from && n; ++i) n = m->Next(n);
        for (int32_t i = 0; i < count; ++i) {
            if (!n) {
                g_pConsole->Output("GetDSMap ERROR: mapSize=%d startIndex=%d count=%d\n", m->Size(), start, count);
                continue;
            }
            Debug_WriteValue(&n->key, b);
            Debug_WriteValue(&n->value, b);
            n = m->Next(n);
        }
        break;
    }
    case 5: {
        auto* g = static_cast<CDS_Grid*>(p);
        const int32_t w = g->Width(), h = g->Height();
        b.U32(uint32_t(w));
        b.U32(uint32_t(h));
        int32_t first = 0, columns = 0;
        if (start < 0) {
            // A negative start asks for the whole grid, granted up to 400 cells. A 20 by 20 grid
            // sends its 20 columns; 21 by 20 sends none, and the debugger can then ask for single
            // columns by passing start as the column. The 64-bit product keeps huge grids from
            // overflowing.
            columns = int64_t(w) * int64_t(h) <= 400 ? w : 0;
        } else if (start < w) {
            first = start;
            columns = 1;
        }
        b.U32(uint32_t(columns));
        for (int32_t x = first; x < first + columns; ++x)
            for (int32_t y = 0; y < h; ++y) Debug_WriteValue(g->Cell(x, y), b);
        break;
    }
    default: break;
    }
}

// Positions mean the same as in Debug_WriteDSContents, so an element can be set by the place it
// was listed at. The result is false when the structure or the element does not exist.
bool Debug_SetDSElement(int32_t kind, int32_t index, int32_t position, int32_t second, const RValue* value) {
    DSLockGuard lock;
    void* p = Structure(kind, index);
    if (!p) return false;
    RValue* cell = nullptr;
    switch (kind) {
    case 0: cell = static_cast<CDS_List*>(p)->Get(position); break;
    case 2: {
        auto* s = static_cast<CDS_Stack*>(p);
        if (position >= 0 && position < s->Size()) cell = const_cast<RValue*>(&s->Values()[s->Size() - 1 - position]);
        break;
    }
    case 3: {
        auto* q = static_cast<CDS_Queue*>(p);
        if (position >= 0 && position < q->Size()) cell = const_cast<RValue*>(&q->Values()[q->HeadIndex() + position]);
        break;
    }
    case 4: {
        auto* pq = static_cast<CDS_Priority*>(p);
        // Only the value is replaced; its priority stays, so the queue's order is not disturbed.
        if (position >= 0 && position < pq->Size()) cell = const_cast<RValue*>(&pq->ValueAt(position));
        break;
    }
    case 1: {
        auto* m = static_cast<CDS_Map*>(p);
        if (position < 0 || position >= m->Size()) break;
        CDS_Map::Node* n = m->First();
        for (int32_t i = 0; i < position && n; ++i) n = m->Next(n);
        // Only the node's value is replaced. The key stays, so the node remains where lookups
        // expect it.
        if (n) cell = &n->value;
        break;
    }
    case 5: {
        auto* g = static_cast<CDS_Grid*>(p);
        if (!g->Inside(position, second)) break;
        // Grids are the one kind that uses second, as the row. They store through SetCell and
        // return here, bypassing the shared assignment below.
        g->SetCell(position, second, value);
        return true;
    }
    default: break;
    }
    if (!cell) return false;
    // The caller keeps its own value and still has to release it.
    RValue_Assign(cell, value);
    return true;
}
