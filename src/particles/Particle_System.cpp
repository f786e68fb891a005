// Particle systems and their emitter slots: the system table, the layer
// element each system lives on, clearing and destroying, the deferred depth
// changes, persistence across rooms by layer name, emitter settings and the
// spawn algorithm that places particles in an emitter's region.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Random.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"

// Counts emitters that exist, over all systems. One that was destroyed but still holds particles
// is no longer counted.
int32_t g_ParticleEmitterCount = 0;

namespace {
// The index is the system number handed to callers. The table owns its records, and a null entry
// is a free slot.
std::vector<CParticleSystem*> s_systems;
// Systems whose new depth has not yet reached their layer element; each number is listed at most
// once.
std::vector<int32_t> s_pendingDepth;
std::vector<std::string> s_savedLayerNames;  // empty: none saved

// Gives null for negative numbers, numbers past the end and free slots, so one null test in the
// caller covers them all.
CParticleSystem* Sys(int32_t s) {
    if (s < 0 || s >= int32_t(s_systems.size())) return nullptr;
    return s_systems[size_t(s)];
}

// Any slot below the count, existing or not.
CParticleEmitter* Slot(CParticleSystem* ps, int32_t e) {
    if (!ps || e < 0 || e >= int32_t(ps->emitters.size())) return nullptr;
    return ps->emitters[size_t(e)];
}

// Leaves out slots that were destroyed but still hold particles, unlike Slot.
CParticleEmitter* Live(int32_t s, int32_t e) {
    CParticleEmitter* em = Slot(Sys(s), e);
    return em && em->exists ? em : nullptr;
}

// Sets all fields to their defaults except the two that tie the system to its room, since its
// element stays where it is. The emitter list is emptied without deleting anything, so the caller
// has to delete the emitters first.
void ResetSystemFields(CParticleSystem* ps) {
    const int32_t element = ps->elementId;
    const bool destroy = ps->destroyAtRoomEnd;
    ps->emitters.clear();
    CParticleSystem fresh;
    fresh.emitters.swap(ps->emitters);
    *ps = std::move(fresh);
    ps->elementId = element;
    ps->destroyAtRoomEnd = destroy;
}

// Touches settings only. The exists flag, the particles and their count stay, so particles already
// in the slot live on.
void ResetEmitterFields(CParticleEmitter* em) {
    em->draining = false;
    em->name = nullptr;
    em->enabled = true;
    em->mode = -1;
    em->number = 0;
    em->relative = false;
    em->delayMin = em->delayMax = em->delayRemaining = 0;
    em->delayUnit = 1;
    em->intervalMin = em->intervalMax = em->intervalRemaining = 0;
    em->intervalUnit = 1;
    em->xmin = em->xmax = em->ymin = em->ymax = 0;
    em->distribution = 0;
    em->shape = 0;
    em->type = 0;
}

// Makes room for n more particles past the count (list growth keeps 100
// spare entries). Refuses, with a script error, counts past the limit or
// memory that cannot be had.
bool Reserve(CParticleEmitter* em, int64_t n, const char* who) {
    // Added in 64 bits so that a huge request cannot wrap round and pass the limit test.
    const int64_t want = int64_t(em->count) + n;
    if (want > kParticleMaxPerEmitter) {
        Error_Raise("%s :: cannot hold %lld particles in one emitter (at most %lld)", who, (long long)want,
                    (long long)kParticleMaxPerEmitter);
        return false;
    }
    // Keeps the list longer than the wanted count, never just equal to it. An empty emitter asked
    // for 20 particles gets 120 entries.
    if (int64_t(em->particles.size()) <= want) {
        try {
            // Resizing may move the records, so references to particles have to be taken after
            // this call. If memory runs out, the old list is left as it was.
            em->particles.resize(size_t(want + 100));
        } catch (const std::bad_alloc&) {
            Error_Raise("%s :: out of memory for %lld particles", who, (long long)want);
            return false;
        }
    }
    return true;
}

// The element belongs to the caller until a layer accepts it; if none does, it has to go to
// FreeElementRecord.
CLayerParticleElement* NewElementFor(int32_t s) {
    CLayerParticleElement* el = CLayerManager::NewParticleSystemElement();
    if (el) el->m_systemID = s;
    return el;
}

// The id is cleared even without a current room, so the system never keeps pointing at an element
// it has given up.
void RemoveSystemElement(CParticleSystem* ps) {
    if (ps->elementId != -1 && g_CurrentRoom) CLayerManager::RemoveElement(g_CurrentRoom, ps->elementId, false, false);
    ps->elementId = -1;
}

// The depth loses its fraction here, so 50.7 is placed at 50. A result of -1 means the system has
// no element, and the unused record has already been freed.
int32_t AddAtDepth(int32_t s, float depth) {
    CLayerParticleElement* el = NewElementFor(s);
    const int32_t id = CLayerManager::AddNewElementAtDepth(g_CurrentRoom, int32_t(depth), el, false, true);
    if (id == -1 && el) CLayerManager::FreeElementRecord(el);
    return id;
}

void FreeParticles(CParticleEmitter* em) {
    // Swapping with an empty list gives the memory back, which clear() alone would not do.
    std::vector<CParticle>().swap(em->particles);
    em->count = 0;
}

void FreeSystemRecord(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return;
    for (CParticleEmitter* em : ps->emitters) {
        if (em->exists) --g_ParticleEmitterCount;
        delete em;
    }
    delete ps;
    // The slot is set to null rather than removed, so the numbers of the other systems do not
    // shift.
    s_systems[size_t(s)] = nullptr;
}

// True if at least one whole particle was asked for; 0.9 counts as none.
bool CountToInt(double number, int64_t* out) {
    *out = Particle_CountFromReal(number);
    return *out > 0;
}
}  // namespace

// Drops the fraction, so 2.9 gives 2. Numbers above the limit become the limit plus one: that
// avoids an overflowing conversion and still makes Reserve refuse the request with its error.
int64_t Particle_CountFromReal(double number) {
    if (!(number > 0)) return 0;  // NaN and negatives
    if (number > double(kParticleMaxPerEmitter)) return kParticleMaxPerEmitter + 1;
    return int64_t(number);
}

// ---------------------------------------------------------------------------
// Systems.

int32_t ParticleSystem_Create(int32_t layerId, bool persistent) {
    // A system needs a layer element, so creation fails with -1 when layers are not in use. The
    // element is made and placed first and the record last; each failure on the way frees the
    // element, so nothing is left half made.
    if (!g_RoomLayersInUse) return -1;
    CLayerParticleElement* el = CLayerManager::NewParticleSystemElement();
    if (!el) return -1;
    if (layerId == -1) {
        // Layer -1 means no particular layer: the element goes in the current room at depth 0.
        if (CLayerManager::AddNewElementAtDepth(g_CurrentRoom, 0, el, false, true) == -1) {
            CLayerManager::FreeElementRecord(el);
            return -1;
        }
    } else {
        CRoom* target = CLayerManager::GetTargetRoom();
        CLayer* layer = target ? CLayerManager::GetLayerFromID(target, layerId) : nullptr;
        if (!layer) {
            CLayerManager::FreeElementRecord(el);
            return -1;
        }
        // The layer itself is used only when the target room is the current one. For another room
        // it is merely checked to exist, and the element goes in the current room at depth 0.
        if (target == g_CurrentRoom) {
            const int32_t id = CLayerManager::AddNewElement(target, layer, el, false);
            if (id == -1) {
                CLayerManager::FreeElementRecord(el);
                return -1;
            }
        } else if (CLayerManager::AddNewElementAtDepth(g_CurrentRoom, 0, el, false, true) == -1) {
            CLayerManager::FreeElementRecord(el);
            return -1;
        }
    }
    // Has to follow the placing, because it reads the id and layer of the element.
    return ParticleSystem_CreateForElement(layerId, persistent, el);
}

// Takes the lowest free slot, so numbers are reused: with 0, 1 and 2 taken and 1 destroyed, the
// next system is 1 again. A number kept after its system was destroyed may therefore name a
// different one.
int32_t ParticleSystem_CreateForElement(int32_t layerId, bool persistent, CLayerParticleElement* element) {
    size_t slot = s_systems.size();
    for (size_t i = 0; i < s_systems.size(); ++i)
        if (!s_systems[i]) {
            slot = i;
            break;
        }
    if (slot == s_systems.size()) s_systems.push_back(nullptr);
    auto* ps = new CParticleSystem();
    s_systems[slot] = ps;
    const int32_t s = int32_t(slot);
    // Set before the call to Clear, which carries the element id over.
    ps->elementId = -1;
    ParticleSystem_Clear(s, false);
    if (g_RoomLayersInUse && element) {
        element->m_systemID = s;
        ps->elementId = element->m_id;
        ps->destroyAtRoomEnd = !persistent;
        // Only a system made for a given layer takes on that layer's depth; otherwise the default
        // stays.
        if (layerId != -1 && element->m_layer) ps->depth = float(element->m_layer->m_depth);
    }
    return s;
}

bool ParticleSystem_Exists(int32_t s) { return Sys(s) != nullptr; }
CParticleSystem* ParticleSystem_Get(int32_t s) { return Sys(s); }
// The pointer holds only until the table next grows or is cleared, and entries may be null.
void* const* ParticleSystem_Table() { return reinterpret_cast<void* const*>(s_systems.data()); }
int32_t ParticleSystem_GetTableSize() { return int32_t(s_systems.size()); }

int32_t ParticleSystem_CountInUse(int32_t* lastIndex, int32_t* tableSize) {
    return Particle_CountSlots(s_systems, lastIndex, tableSize);
}

// Deletes the emitters with their particles and restores the default settings, but the system and
// its number remain. With replace set, the element is also moved to depth 0 in the current room.
void ParticleSystem_Clear(int32_t s, bool replace) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return;
    for (CParticleEmitter* em : ps->emitters) {
        if (em->exists) --g_ParticleEmitterCount;
        delete em;
    }
    ps->emitters.clear();
    ResetSystemFields(ps);
    if (!replace || !g_CurrentRoom) return;
    CLayer* layer = nullptr;
    if (!CLayerManager::GetElementFromID(g_CurrentRoom, ps->elementId, &layer)) layer = nullptr;
    // An element already on a layer of depth 0 stays there, so its place on that layer is kept.
    if (layer && layer->m_depth == 0) return;
    RemoveSystemElement(ps);
    CLayerParticleElement* el = NewElementFor(s);
    ps->elementId = CLayerManager::AddNewElementAtDepth(g_CurrentRoom, 0, el, false, true);
    if (ps->elementId == -1 && el) CLayerManager::FreeElementRecord(el);
}

void ParticleSystem_Destroy(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return;
    ParticleSystem_Clear(s, false);
    // Has to come before the record is freed, since the element id is read from it.
    if (g_RoomLayersInUse) RemoveSystemElement(ps);
    FreeSystemRecord(s);
}

void ParticleSystem_DestroyAll() {
    for (size_t i = 0; i < s_systems.size(); ++i)
        if (s_systems[i]) ParticleSystem_Destroy(int32_t(i));
    s_systems.clear();
    s_systems.shrink_to_fit();
    // Numbering starts again at 0 after this, so a depth change left waiting would hit a new
    // system with an old number.
    s_pendingDepth.clear();
    s_savedLayerNames.clear();
}

int32_t ParticleSystem_GetLayer(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps || ps->elementId == -1 || !g_CurrentRoom) return -1;
    CLayer* layer = nullptr;
    if (!CLayerManager::GetElementFromID(g_CurrentRoom, ps->elementId, &layer) || !layer) return -1;
    return layer->m_id;
}

// Moves the system by dropping its element and making a new one, so the element id changes.
void ParticleSystem_SetLayer(int32_t s, int32_t layerId) {
    CParticleSystem* ps = Sys(s);
    if (!ps || !g_RoomLayersInUse) return;
    RemoveSystemElement(ps);
    CLayerParticleElement* el = NewElementFor(s);
    if (!el) return;
    CRoom* target = CLayerManager::GetTargetRoom();
    CLayer* layer = target ? CLayerManager::GetLayerFromID(target, layerId) : nullptr;
    if (layer && target == g_CurrentRoom) {
        const int32_t id = CLayerManager::AddNewElement(target, layer, el, false);
        ps->elementId = id;
        ps->depth = float(layer->m_depth);
        if (id == -1) CLayerManager::FreeElementRecord(el);
        return;
    }
    // If the layer is not found in the current room, the system is placed by the depth it already
    // has.
    ps->elementId = CLayerManager::AddNewElementAtDepth(g_CurrentRoom, int32_t(ps->depth), el, false, true);
    if (ps->elementId == -1) CLayerManager::FreeElementRecord(el);
}

// Stores the depth at once but leaves the element where it is until
// ParticleSystem_ApplyPendingDepths. Setting 50 and then 10 before that queues the system once and
// places it at 10.
void ParticleSystem_SetDepth(int32_t s, float depth) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return;
    ps->depth = depth;
    if (std::find(s_pendingDepth.begin(), s_pendingDepth.end(), s) == s_pendingDepth.end()) {
        if (s_pendingDepth.capacity() == 0) s_pendingDepth.reserve(32);
        s_pendingDepth.push_back(s);
    }
}

// Places the system by depth alone, so it also leaves a layer it was given through
// ParticleSystem_SetLayer.
void ParticleSystem_ApplyDepth(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps || !g_CurrentRoom) return;
    RemoveSystemElement(ps);
    ps->elementId = AddAtDepth(s, ps->depth);
}

void ParticleSystem_ApplyPendingDepths() {
    if (s_pendingDepth.empty()) return;
    std::vector<int32_t> pending;
    // The queue is emptied before the work starts, so a depth set meanwhile waits for the next
    // pass and cannot disturb this loop. Systems destroyed since they were queued are skipped by
    // ParticleSystem_ApplyDepth.
    pending.swap(s_pendingDepth);
    for (int32_t s : pending) ParticleSystem_ApplyDepth(s);
}

// Declares ps for the lines after it and returns if the system does not exist. It expands to two
// statements and returns no value, so it fits only at the top of a void function.
#define KN_SYS_OR_RETURN \
    CParticleSystem* ps = Sys(s); \
    if (!ps) return
// Positions already stored are not converted, so living particles are read in the new space from
// the next draw.
void ParticleSystem_SetGlobalSpace(int32_t s, bool on) {
    KN_SYS_OR_RETURN;
    ps->globalSpace = on;
}
void ParticleSystem_SetDrawOrder(int32_t s, bool oldToNew) {
    KN_SYS_OR_RETURN;
    ps->oldToNew = oldToNew;
}
void ParticleSystem_SetColour(int32_t s, int32_t colour, float alpha) {
    KN_SYS_OR_RETURN;
    ps->colour = colour, ps->alpha = alpha;
}
// In local space the position is added when drawing, so living particles move along with the
// system. In global space an emitter adds it when spawning, so only new particles follow.
void ParticleSystem_SetPosition(int32_t s, float x, float y) {
    KN_SYS_OR_RETURN;
    ps->x = x, ps->y = y;
}
void ParticleSystem_SetAngle(int32_t s, float angle) {
    KN_SYS_OR_RETURN;
    ps->angle = angle;
}
void ParticleSystem_SetAutoUpdate(int32_t s, bool on) {
    KN_SYS_OR_RETURN;
    ps->autoUpdate = on;
}
void ParticleSystem_SetAutoDraw(int32_t s, bool on) {
    KN_SYS_OR_RETURN;
    ps->autoDraw = on;
}
// Used when spawning in global space; particles already placed do not change. The caller has to
// supply all 16 values.
void ParticleSystem_SetMatrix(int32_t s, const float m[16]) {
    KN_SYS_OR_RETURN;
    std::memcpy(ps->matrix, m, sizeof ps->matrix);
}
// Emitters and their settings stay, so streams can go on afterwards.
void ParticleSystem_ClearParticles(int32_t s) {
    KN_SYS_OR_RETURN;
    for (CParticleEmitter* em : ps->emitters) FreeParticles(em);
}
#undef KN_SYS_OR_RETURN

int32_t ParticleSystem_CountParticles(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return 0;
    // Summed in 64 bits and capped, since several full emitters could exceed a 32-bit result.
    int64_t n = 0;
    for (CParticleEmitter* em : ps->emitters) n += em->count;
    return int32_t(std::min<int64_t>(n, INT32_MAX));
}

namespace {
// Keeps one name entry for each system slot, because both lists are read with the same index.
void ResizeSavedNames() { s_savedLayerNames.resize(s_systems.size()); }
}  // namespace

// Has to run while the old room is still current. Systems bound to the room are destroyed;
// persistent ones lose their element and leave behind the name of their layer, from which
// ParticleSystem_RoomStart finds their place in the next room.
void ParticleSystem_RoomEnd() {
    if (!g_RoomLayersInUse) return;
    ResizeSavedNames();
    CRoom* room = g_CurrentRoom;
    for (size_t i = 0; i < s_systems.size(); ++i) {
        CParticleSystem* ps = s_systems[i];
        if (!ps) continue;
        CLayer* layer = nullptr;
        CLayerElementBase* el = nullptr;
        if (ps->elementId != -1 && room) el = CLayerManager::GetElementFromID(room, ps->elementId, &layer);
        s_savedLayerNames[i].clear();
        if (ps->destroyAtRoomEnd) {
            // On a layer that is not dynamic the element stays in the room and is only cut off
            // from the system. With the id at -1, the destroy call below does not remove it.
            if (el && layer && !layer->m_dynamic) {
                static_cast<CLayerParticleElement*>(el)->m_systemID = -1;
                ps->elementId = -1;
            }
            ParticleSystem_Destroy(int32_t(i));
            continue;
        }
        if (el && room) CLayerManager::RemoveElement(room, ps->elementId, false, false);
        ps->elementId = -1;
        // Only layers that are not dynamic are remembered by name; systems from others are placed
        // by depth in the next room.
        if (layer && !layer->m_dynamic && layer->m_pName) s_savedLayerNames[i] = layer->m_pName;
    }
}

// Gives an element to each system without one, so systems already placed in the new room are left
// alone.
void ParticleSystem_RoomStart() {
    if (!g_RoomLayersInUse) return;
    ResizeSavedNames();
    CRoom* room = g_CurrentRoom;
    for (size_t i = 0; i < s_systems.size() && room; ++i) {
        CParticleSystem* ps = s_systems[i];
        if (!ps || ps->elementId != -1) continue;
        CLayer* layer = nullptr;
        if (!s_savedLayerNames[i].empty()) {
            const char* name = s_savedLayerNames[i].c_str();
            layer = CLayerManager::GetLayerFromName(room, name);
            // If the new room has no layer of that name, one is added at the system's depth.
            if (!layer) layer = CLayerManager::AddLayer(room, int32_t(ps->depth), name);
        }
        CLayerParticleElement* el = NewElementFor(int32_t(i));
        if (!el) continue;
        int32_t id = layer ? CLayerManager::AddNewElement(room, layer, el, false) : -1;
        // The same element is tried again by depth if the layer did not take it, so it is freed
        // only when both attempts fail.
        if (id == -1) id = CLayerManager::AddNewElementAtDepth(room, int32_t(ps->depth), el, false, true);
        if (id == -1) CLayerManager::FreeElementRecord(el);
        ps->elementId = id;
    }
    // The names serve one room change; left in place, they could steer a system at a later one.
    s_savedLayerNames.clear();
}

// ---------------------------------------------------------------------------
// Emitter slots.

int32_t ParticleEmitter_Create(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return -1;
    size_t slot = ps->emitters.size();
    // A destroyed emitter that is still draining is passed over, since its slot holds living
    // particles that the new emitter would take over.
    for (size_t i = 0; i < ps->emitters.size(); ++i)
        if (!ps->emitters[i]->exists && !ps->emitters[i]->draining) {
            slot = i;
            break;
        }
    if (slot == ps->emitters.size()) ps->emitters.push_back(new CParticleEmitter());
    CParticleEmitter* em = ps->emitters[slot];
    em->exists = true;
    ResetEmitterFields(em);
    ++g_ParticleEmitterCount;
    return int32_t(slot);
}

// Gives the settings their defaults while the emitter and its particles remain.
void ParticleEmitter_Reset(int32_t s, int32_t e) {
    if (CParticleEmitter* em = Live(s, e)) ResetEmitterFields(em);
}

// The particles are not removed: the slot is marked as draining and is still drawn while it is
// enabled and holds some. Its number stays taken until the draining flag is cleared.
void ParticleEmitter_Destroy(int32_t s, int32_t e) {
    CParticleEmitter* em = Live(s, e);
    if (!em) return;
    em->exists = false;
    em->draining = true;
    --g_ParticleEmitterCount;
}

void ParticleEmitter_DestroyAll(int32_t s) {
    CParticleSystem* ps = Sys(s);
    if (!ps) return;
    for (int32_t e = int32_t(ps->emitters.size()) - 1; e >= 0; --e) ParticleEmitter_Destroy(s, e);
}

bool ParticleEmitter_Exists(int32_t s, int32_t e) { return Live(s, e) != nullptr; }
CParticleEmitter* ParticleEmitter_Get(int32_t s, int32_t e) { return Live(s, e); }

void ParticleEmitter_Enable(int32_t s, int32_t e, bool enabled) {
    if (CParticleEmitter* em = Live(s, e)) em->enabled = enabled;
}

void ParticleEmitter_SetRegion(int32_t s, int32_t e, int32_t shape, int32_t distribution, float xmin, float xmax,
                               float ymin, float ymax) {
    CParticleEmitter* em = Live(s, e);
    if (!em) return;
    em->shape = shape, em->distribution = distribution;
    em->xmin = xmin, em->xmax = xmax, em->ymin = ymin, em->ymax = ymax;
}

void ParticleEmitter_SetRelative(int32_t s, int32_t e, bool relative) {
    if (CParticleEmitter* em = Live(s, e)) em->relative = relative;
}

// Stores the type and amount without creating particles. Unlike the other emitter setters, it
// reports an unknown system or slot on the console.
void ParticleEmitter_SetStream(int32_t s, int32_t e, int32_t type, float number) {
    CParticleSystem* ps = Sys(s);
    if (!ps) {
        g_pConsole->Output("part_emitter_stream :: particle system does not exist!\n");
        return;
    }
    CParticleEmitter* em = Slot(ps, e);
    if (!em) {
        g_pConsole->Output("part_emitter_stream :: specified emitter does not exist\n");
        return;
    }
    em->type = type;
    em->number = number;
}

// Spawning takes a corner and a size, so a region from 10 to 50 is passed as x = 10 and a width of
// 40. A disabled emitter makes no burst.
void ParticleEmitter_Burst(int32_t s, int32_t e, int32_t type, float number) {
    CParticleEmitter* em = Live(s, e);
    if (!em || !em->enabled) return;
    ParticleEmitter_Spawn(s, e, em->shape, em->distribution, type, em->xmin, em->ymin, em->xmax - em->xmin,
                          em->ymax - em->ymin, number);
}

// Picks a starting value between a and b, given in either order; equal bounds give the lower one.
// Unit 1 works in whole steps: for 2 and 5.5 the range of 3.5 is cut to 3 before drawing, then
// added to 2. Other units may give fractions.
double Particle_DrawRemaining(double a, double b, int32_t unit) {
    const double lo = std::min(a, b);
    const double range = std::max(a, b) - lo;
    if (!(range > 0)) return lo;
    if (unit == 1) {
        // A range under one frame has no whole frame to draw from.
        const double whole = std::trunc(range);
        if (whole < 1) return lo;
        return lo + double(Random_Int(int32_t(std::min(whole, 2147483647.0))));
    }
    return lo + Random_Real(range);
}

void ParticleEmitter_SetDelay(int32_t s, int32_t e, int32_t unit, float mn, float mx) {
    CParticleEmitter* em = Live(s, e);
    if (!em) return;
    em->delayMin = mn, em->delayMax = mx, em->delayUnit = unit;
    // The wait is drawn right away, so setting a delay also restarts one that is running.
    em->delayRemaining = Particle_DrawRemaining(mn, mx, unit);
}

void ParticleEmitter_SetInterval(int32_t s, int32_t e, int32_t unit, float mn, float mx) {
    CParticleEmitter* em = Live(s, e);
    if (!em) return;
    em->intervalMin = mn, em->intervalMax = mx, em->intervalUnit = unit;
    em->intervalRemaining = Particle_DrawRemaining(mn, mx, unit);
}

// Draws a new wait from the stored bounds and leaves the interval alone.
void ParticleEmitter_ResetDelay(CParticleEmitter* em) {
    if (em) em->delayRemaining = Particle_DrawRemaining(em->delayMin, em->delayMax, em->delayUnit);
}

namespace {
// Refused draws before a sample gives up on chance.
constexpr int kParticleSampleTries = 64;

bool InShape(int32_t shape, float u, float v) {
    if (shape == 1) return (u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f) <= 0.25f;
    if (shape == 2) return std::fabs(u - 0.5f) + std::fabs(v - 0.5f) <= 0.5f;
    return true;
}

// Moves (u, v) towards the centre along its own ray until it lies on the
// ellipse or diamond.
void PullIntoShape(int32_t shape, float* u, float* v) {
    const float du = *u - 0.5f, dv = *v - 0.5f;
    // The distance from the centre as a share of the distance to the edge, so 1 lies on the edge.
    // For the diamond, (1, 1) has a reach of 2; k becomes 0.4995 and the point lands at about
    // (0.75, 0.75).
    float reach = 0;
    if (shape == 1) reach = std::sqrt(du * du + dv * dv) / 0.5f;
    else if (shape == 2) reach = (std::fabs(du) + std::fabs(dv)) / 0.5f;
    if (!(reach > 1)) {
        if (!InShape(shape, *u, *v)) *u = *v = 0.5f;  // NaN draws: the centre
        return;
    }
    // A hair inside, so float rounding keeps the point within the shape.
    const float k = 0.999f / reach;
    *u = 0.5f + du * k;
    *v = 0.5f + dv * k;
}
}  // namespace

// Distribution 1 favours the middle of the range, 2 favours both ends, and others are even. An
// empty, reversed or NaN range gives mn.
float Particle_RandomInRange(int32_t distribution, float mn, float mx) {
    const float d = mx - mn;
    if (!(d > 0)) return mn;
    if (distribution == 1 || distribution == 2) {
        // Rejection sampling of the bell, with a bound on the tries: a
        // generator state that keeps refusing ends at the last draw.
        float e = 0;
        for (int tries = 0; tries < kParticleSampleTries; ++tries) {
            // Draws e evenly from -3 to 3 and keeps it with probability exp(-e * e / 2), so values
            // near 0 are kept most often.
            e = float((Random_Real(1) - 0.5) * 6);
            if (std::exp(-0.5 * double(e) * e) > Random_Real(1)) break;
        }
        if (distribution == 1) return mn + d * (e + 3) * 0.16666667f;
        // Swaps the halves of the bell so that its peak falls on the ends: e = -0.5 becomes 5.5,
        // about 0.92 of the range, and e = 0.5 stays at about 0.08.
        const float f = e < 0 ? 6 + e : e;
        return mn + d * f * 0.16666667f;
    }
    return float(mn + d * Random_Real(1));
}

// Works out a whole number of particles, makes room for them, then picks a point in the region for
// each. A negative number is a chance of one particle, and the fraction of a positive number is a
// chance of one more.
void ParticleEmitter_Spawn(int32_t s, int32_t e, int32_t shape, int32_t distribution, int32_t type, float x, float y,
                           float w, float h, float number) {
    CParticleSystem* ps = Sys(s);
    CParticleEmitter* em = Slot(ps, e);
    if (!em) return;
    // Relative emitters give an amount per area: 5 in a region of 200 by 100 makes 20000 * 5 *
    // 0.00003 = 3 particles.
    if (em->relative) number = w * h * number * 0.00003f;
    if (number < 0) {
        // One particle with probability 1/k; below one whole (k = 0) none.
        const double k = -std::trunc(double(number));
        if (!(k >= 1)) return;
        if (Random_Int(int32_t(std::min(k, 2147483647.0))) != 0) return;
        number = 1;
    }
    if (!(number > 0)) return;  // NaN and 0
    int64_t n = Particle_CountFromReal(number);
    const double frac = double(number) - double(n);
    // 2.3 makes two particles and, with a chance of 0.3, a third. Amounts above the limit are left
    // out because their count was replaced, which makes the difference meaningless.
    if (frac > 0 && number <= float(kParticleMaxPerEmitter) && frac >= Random_Real(1)) ++n;
    if (n == 0) return;
    if (!Reserve(em, n, "part_emitter_burst")) return;
    float ox, oy, ux, uy, vx, vy;
    // A point in the region is its origin plus u times one edge and v times the other. In global
    // space the origin, with the system position added, and both edges go through the system's
    // matrix here, since drawing will not apply it. The edges take no translation because they are
    // directions.
    if (ps->globalSpace) {
        const float* m = ps->matrix;
        const float X = x + ps->x, Y = y + ps->y;
        ox = X * m[0] + Y * m[4] + m[12], oy = X * m[1] + Y * m[5] + m[13];
        ux = m[0] * w, uy = m[1] * w;
        vx = m[4] * h, vy = m[5] * h;
    } else {
        ox = x, oy = y, ux = w, uy = 0, vx = 0, vy = h;
    }
    for (int64_t i = 0; i < n; ++i) {
        float u = 0.5f, v = 0.5f;
        // Rejection sampling inside the shape; after a bounded number of
        // refused points the last one is pulled onto the shape, so no
        // generator state can keep the spawn looping.
        bool inside = false;
        for (int tries = 0; tries < kParticleSampleTries && !inside; ++tries) {
            // For shapes with an area, one coordinate is drawn towards the ends and the other
            // evenly, with a coin toss for which. That gathers particles along all four sides;
            // drawing both towards the ends would crowd the corners.
            if (distribution == 2 && shape != 3) {
                const float a = Particle_RandomInRange(2, 0, 1), b = Particle_RandomInRange(2, 0, 1);
                const double r1 = Random_Real(1), r2 = Random_Real(1);
                if (r1 < 0.5) u = float(r2), v = b;
                else u = a, v = float(r2);
            } else {
                u = Particle_RandomInRange(distribution, 0, 1);
                v = Particle_RandomInRange(distribution, 0, 1);
            }
            inside = InShape(shape, u, v);
        }
        if (!inside) PullIntoShape(shape, &u, &v);
        // Equal coordinates put a line's particles on the diagonal from (xmin, ymin) to (xmax,
        // ymax).
        if (shape == 3) v = u;
        const float px = ox + u * ux + v * vx, py = oy + u * uy + v * vy;
        // The room made above already covers n particles, so this matters only if the count grew
        // in some other way during the loop.
        if (int64_t(em->particles.size()) <= int64_t(em->count) + 1 && !Reserve(em, 1, "part_emitter_burst")) return;
        CParticle& rec = em->particles[size_t(em->count)];
        // The count moves on only after success, so the next particle overwrites a refused record.
        if (Particle_Create(ps, type, &rec, px, py)) ++em->count;
    }
}

namespace {
// Puts particles at one exact point, ignoring the region of the emitter that holds them.
void AddParticles(int32_t s, int32_t type, double number, bool useColour, int32_t colour, float x, float y) {
    CParticleSystem* ps = Sys(s);
    if (!ps) {
        g_pConsole->Output("part_particles_create :: particle system does not exist!\n");
        return;
    }
    if (!ParticleType_Exists(type)) {
        g_pConsole->Output("part_particles_create :: particle type does not exist!\n");
        return;
    }
    int32_t target = -1;
    for (size_t i = 0; i < ps->emitters.size(); ++i)
        if (ps->emitters[i]->enabled && ps->emitters[i]->exists) {
            target = int32_t(i);
            break;
        }
    if (target < 0) target = ParticleEmitter_Create(s);
    CParticleEmitter* em = ps->emitters[size_t(target)];
    int64_t n = 0;
    // The fraction is simply dropped here, with no chance of an extra particle: 2.9 makes two.
    // Zero, negative and NaN amounts make none.
    if (!CountToInt(number, &n)) return;
    if (!Reserve(em, n, "part_particles_create")) return;
    for (int64_t i = 0; i < n; ++i) {
        CParticle& rec = em->particles[size_t(em->count)];
        if (!Particle_Create(ps, type, &rec, x, y)) continue;
        // Written after creation, so that it replaces whatever colour the new particle was given.
        if (useColour) rec.colour = colour;
        ++em->count;
    }
}
}  // namespace

// Passes false, so the 0 given as colour is ignored and the particles keep the colour they were
// created with.
void ParticleSystem_CreateParticles(int32_t s, int32_t type, double number, float x, float y) {
    AddParticles(s, type, number, false, 0, x, y);
}

void ParticleSystem_CreateParticlesColour(int32_t s, int32_t type, int32_t colour, double number, float x, float y) {
    AddParticles(s, type, number, true, colour, x, y);
}
