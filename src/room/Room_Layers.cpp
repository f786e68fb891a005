// Layer records, pools and the layer manager. See Room_Layers.h.
#include "core/RValue.h"
#include "room/Room_Layers.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/Args.h"
#include "core/Console.h"
#include "core/KeyframeSearch.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "game/Runner_Form.h"

bool g_RoomLayersInUse = false;
LayerServices g_LayerServices;

namespace {

// ---------------------------------------------------------------------------
// Pools: a singly linked free list through each entry's first link; entries
// come from the memory manager one by one and are never given back.

template <typename T>
struct Pool {
    T* head = nullptr;
    int32_t freeCount = 0;
    int32_t growCount;
    int32_t kind;
    Pool(int32_t first, int32_t k) : growCount(first), kind(k) {}

    static T*& Link(T* e) { return reinterpret_cast<T*&>(e->m_flink); }

    T* Take() {
        if (freeCount == 0) {
            for (int32_t i = 0; i < growCount; ++i) {
                void* mem = KN_ALLOC(sizeof(T));
                T* e = new (mem) T();
                Fresh(e);
                Push(e);
            }
            growCount *= 2;
        }
        T* e = head;
        head = reinterpret_cast<T*>(e->m_flink);
        e->m_flink = nullptr;
        --freeCount;
        return e;
    }
    void Push(T* e) {
        e->m_flink = head;
        head = e;
        ++freeCount;
    }
    void Fresh(T* e) {
        *e = T();
        SetKind(e);
    }
    void SetKind(CLayer*) {}
    void SetKind(CLayerElementBase* e) { e->m_type = kind; }
};

// The layer's links are CLayer*; a small adaptor keeps one template.
struct LayerPool {
    CLayer* head = nullptr;
    int32_t freeCount = 0;
    int32_t growCount = 32;
    CLayer* Take() {
        if (freeCount == 0) {
            for (int32_t i = 0; i < growCount; ++i) {
                CLayer* l = new (KN_ALLOC(sizeof(CLayer))) CLayer();
                l->m_flink = head;
                head = l;
                ++freeCount;
            }
            growCount *= 2;
        }
        CLayer* l = head;
        head = l->m_flink;
        l->m_flink = nullptr;
        --freeCount;
        return l;
    }
    void Push(CLayer* l) {
        l->m_flink = head;
        head = l;
        ++freeCount;
    }
};

LayerPool s_layers;
Pool<CLayerBackgroundElement> s_backgrounds(32, LAYER_ELEMENT_BACKGROUND);
Pool<CLayerInstanceElement> s_instances(256, LAYER_ELEMENT_INSTANCE);
Pool<CLayerOldTilemapElement> s_oldTilemaps(32, LAYER_ELEMENT_OLDTILEMAP);
Pool<CLayerSpriteElement> s_sprites(64, LAYER_ELEMENT_SPRITE);
Pool<CLayerTilemapElement> s_tilemaps(32, LAYER_ELEMENT_TILEMAP);
Pool<CLayerParticleElement> s_particles(32, LAYER_ELEMENT_PARTICLESYSTEM);
Pool<CLayerTileElement> s_tiles(1024, LAYER_ELEMENT_TILE);
Pool<CLayerSequenceElement> s_sequences(32, LAYER_ELEMENT_SEQUENCE);

OldTileBlock* s_blockHead = nullptr;
int32_t s_blockFree = 0, s_blockGrow = 32;
OldTileBlock* TakeBlock() {
    if (s_blockFree == 0) {
        for (int32_t i = 0; i < s_blockGrow; ++i) {
            OldTileBlock* b = new (KN_ALLOC(sizeof(OldTileBlock))) OldTileBlock();
            b->next = s_blockHead;
            s_blockHead = b;
            ++s_blockFree;
        }
        s_blockGrow *= 2;
    }
    OldTileBlock* b = s_blockHead;
    s_blockHead = b->next;
    --s_blockFree;
    *b = OldTileBlock();
    return b;
}
void ReturnBlocks(CLayerOldTilemapElement* e) {
    OldTileBlock* b = e->m_firstBlock;
    while (b) {
        OldTileBlock* n = b->next;
        b->next = s_blockHead;
        s_blockHead = b;
        ++s_blockFree;
        b = n;
    }
    e->m_firstBlock = e->m_lastBlock = nullptr;
    e->m_blockCount = 0;
}

int32_t s_elementId = 0;
int32_t s_layerId = 0;
int32_t s_loadedLayerCeiling = 0;

// ---------------------------------------------------------------------------
// Element list helpers.

inline void CountLinked(CLayer* layer, const CLayerElementBase* el, int32_t d) {
    if (el->m_type != LAYER_ELEMENT_INSTANCE) layer->m_otherElementCount += d;
    ++layer->m_linkStamp;
}
void ElUnlink(CLayer* layer, CLayerElementBase* el) {
    CountLinked(layer, el, -1);
    if (el->m_blink) el->m_blink->m_flink = el->m_flink;
    else layer->m_elementsFirst = el->m_flink;
    if (el->m_flink) el->m_flink->m_blink = el->m_blink;
    else layer->m_elementsLast = el->m_blink;
    el->m_flink = el->m_blink = nullptr;
}
void ElLinkFront(CLayer* layer, CLayerElementBase* el) {
    CountLinked(layer, el, 1);
    el->m_blink = nullptr;
    el->m_flink = layer->m_elementsFirst;
    if (layer->m_elementsFirst) layer->m_elementsFirst->m_blink = el;
    else layer->m_elementsLast = el;
    layer->m_elementsFirst = el;
}
void ElLinkEnd(CLayer* layer, CLayerElementBase* el) {
    CountLinked(layer, el, 1);
    el->m_flink = nullptr;
    el->m_blink = layer->m_elementsLast;
    if (layer->m_elementsLast) layer->m_elementsLast->m_flink = el;
    else layer->m_elementsFirst = el;
    layer->m_elementsLast = el;
}
void ElLinkAfter(CLayer* layer, CLayerElementBase* after, CLayerElementBase* el) {
    if (!after) {
        ElLinkFront(layer, el);
        return;
    }
    CountLinked(layer, el, 1);
    el->m_blink = after;
    el->m_flink = after->m_flink;
    if (after->m_flink) after->m_flink->m_blink = el;
    else layer->m_elementsLast = el;
    after->m_flink = el;
}

void LayerUnlink(CRoom* room, CLayer* l) {
    if (l->m_blink) l->m_blink->m_flink = l->m_flink;
    else room->layersFirst = l->m_flink;
    if (l->m_flink) l->m_flink->m_blink = l->m_blink;
    else room->layersLast = l->m_blink;
    l->m_flink = l->m_blink = nullptr;
}
void LayerLinkBefore(CRoom* room, CLayer* before, CLayer* l) {
    if (!before) {  // at the end
        l->m_flink = nullptr;
        l->m_blink = room->layersLast;
        if (room->layersLast) room->layersLast->m_flink = l;
        else room->layersFirst = l;
        room->layersLast = l;
        return;
    }
    l->m_flink = before;
    l->m_blink = before->m_blink;
    if (before->m_blink) before->m_blink->m_flink = l;
    else room->layersFirst = l;
    before->m_blink = l;
}

CInstance* ElInstance(const CLayerElementBase* el) {
    return el->m_type == LAYER_ELEMENT_INSTANCE ? static_cast<const CLayerInstanceElement*>(el)->m_pInstance
                                                : nullptr;
}
bool IsActiveInstanceEl(const CLayerElementBase* el, uint32_t deactivatedBit) {
    CInstance* i = ElInstance(el);
    return i && (i->m_Instflags & deactivatedBit) == 0;
}
bool IsDeactivatedInstanceEl(const CLayerElementBase* el, uint32_t bit) {
    CInstance* i = ElInstance(el);
    return i && (i->m_Instflags & bit) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Effect info

void LayerEffectInfo::Free() {
    KN_FREE(name);
    name = nullptr;
    for (int32_t i = 0; i < paramCount; ++i) {
        LayerEffectParam& p = params[i];
        KN_FREE(p.name);
        if (p.kind == 4 && p.values) {
            char** t = static_cast<char**>(p.values);
            for (int32_t j = 0; j < p.count; ++j) KN_FREE(t[j]);
        }
        KN_FREE(p.values);
    }
    KN_FREE(params);
    params = nullptr;
    paramCount = 0;
}

void LayerEffectInfo::CopyFrom(const LayerEffectInfo* src) {
    name = String_Duplicate(src->name);
    paramCount = src->paramCount;
    params = paramCount > 0 ? static_cast<LayerEffectParam*>(KN_CALLOC(sizeof(LayerEffectParam) * paramCount)) : nullptr;
    for (int32_t i = 0; i < paramCount; ++i) {
        const LayerEffectParam& s = src->params[i];
        LayerEffectParam& d = params[i];
        d.name = String_Duplicate(s.name);
        d.kind = s.kind;
        d.count = s.count;
        if (s.count > 0 && s.values) {
            if (s.kind == 1 || s.kind == 2) {
                d.values = KN_ALLOC(size_t(s.count) * 4);
                std::memcpy(d.values, s.values, size_t(s.count) * 4);
            } else if (s.kind == 3) {
                d.values = KN_ALLOC(size_t(s.count));
                std::memcpy(d.values, s.values, size_t(s.count));
            } else if (s.kind == 4) {
                char** t = static_cast<char**>(KN_CALLOC(sizeof(char*) * s.count));
                for (int32_t j = 0; j < s.count; ++j) t[j] = String_Duplicate(static_cast<char**>(s.values)[j]);
                d.values = t;
            }
        }
    }
    singleLayer = src->singleLayer;
}

// ---------------------------------------------------------------------------
// CLayer

CLayer::CLayer() {
    RValue_InitReal(&m_beginScript, -1);
    RValue_InitReal(&m_endScript, -1);
    RValue_InitUndefined(&m_effect);
}

void CLayer::ReleaseOwned() {
    if (m_ownsName) KN_FREE(m_pName);
    m_ownsName = false;
    m_pName = nullptr;
    if (m_pEffectInfo) {
        m_pEffectInfo->Free();
        m_pEffectInfo->~LayerEffectInfo();
        KN_FREE(m_pEffectInfo);
        m_pEffectInfo = nullptr;
    }
    RValue_Release(&m_beginScript);
    RValue_Release(&m_endScript);
    RValue_Release(&m_effect);
}

void CLayer::Reset() {
    ReleaseOwned();
    *this = CLayer();
}

namespace {
void SetScript(RValue* slot, const RValue* value, const char* who) {
    uint32_t k = value->Kind();
    bool ok = k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_OBJECT;
    if (!ok) Error_Raise("%s :: invalid script reference", who);
    RValue_Assign(slot, value);
}
}  // namespace

void CLayer::SetBeginScript(const RValue* value) { SetScript(&m_beginScript, value, "layer_script_begin"); }
void CLayer::SetEndScript(const RValue* value) { SetScript(&m_endScript, value, "layer_script_end"); }
void CLayer::SetEffect(const RValue* value) { RValue_Assign(&m_effect, value); }

LayerPoolStats Layer_PoolStats(int32_t kind) {
    switch (kind) {
    case 0: return {s_layers.freeCount, s_layers.growCount};
    case 1: return {s_backgrounds.freeCount, s_backgrounds.growCount};
    case 2: return {s_instances.freeCount, s_instances.growCount};
    case 3: return {s_oldTilemaps.freeCount, s_oldTilemaps.growCount};
    case 4: return {s_sprites.freeCount, s_sprites.growCount};
    case 5: return {s_tilemaps.freeCount, s_tilemaps.growCount};
    case 6: return {s_particles.freeCount, s_particles.growCount};
    case 7: return {s_tiles.freeCount, s_tiles.growCount};
    case 8: return {s_sequences.freeCount, s_sequences.growCount};
    }
    return {0, 0};
}

// ---------------------------------------------------------------------------
// Manager

namespace CLayerManager {

int32_t NextElementId() { return s_elementId < INT32_MAX ? s_elementId++ : s_elementId; }
int32_t PeekElementId() { return s_elementId; }
int32_t NextLayerId() {
    // A game file naming the largest id leaves no room above it; the ids
    // then stop there rather than wrap into negative ones.
    int64_t next = int64_t(s_layerId > s_loadedLayerCeiling ? s_layerId : s_loadedLayerCeiling) + 1;
    s_layerId = next > INT32_MAX ? INT32_MAX : int32_t(next);
    return s_layerId;
}
void RaiseLoadedLayerCeiling(int32_t id) {
    if (id > s_loadedLayerCeiling) s_loadedLayerCeiling = id;
}
void ResetCounters() { s_elementId = s_layerId = s_loadedLayerCeiling = 0; }

CLayer* NewLayer() { return s_layers.Take(); }
CLayerBackgroundElement* NewBackgroundElement() { return s_backgrounds.Take(); }
CLayerInstanceElement* NewInstanceElement() { return s_instances.Take(); }
CLayerOldTilemapElement* NewOldTilemapElement() { return s_oldTilemaps.Take(); }
CLayerSpriteElement* NewSpriteElement() { return s_sprites.Take(); }
CLayerTilemapElement* NewTilemapElement() { return s_tilemaps.Take(); }
CLayerParticleElement* NewParticleSystemElement() { return s_particles.Take(); }
CLayerTileElement* NewTileElement() { return s_tiles.Take(); }
CLayerSequenceElement* NewSequenceElement() { return s_sequences.Take(); }

void FreeElementRecord(CLayerElementBase* el) {
    if (!el) return;
    switch (el->m_type) {
    case LAYER_ELEMENT_BACKGROUND: {
        auto* e = static_cast<CLayerBackgroundElement*>(el);
        if (e->m_pBackground) {
            e->m_pBackground->~CLayerBackgroundData();
            KN_FREE(e->m_pBackground);
        }
        s_backgrounds.Fresh(e);
        s_backgrounds.Push(e);
        break;
    }
    case LAYER_ELEMENT_INSTANCE: s_instances.Fresh(static_cast<CLayerInstanceElement*>(el)); s_instances.Push(static_cast<CLayerInstanceElement*>(el)); break;
    case LAYER_ELEMENT_OLDTILEMAP: {
        auto* e = static_cast<CLayerOldTilemapElement*>(el);
        KN_FREE(e->m_pTiles);
        ReturnBlocks(e);
        s_oldTilemaps.Fresh(e);
        s_oldTilemaps.Push(e);
        break;
    }
    case LAYER_ELEMENT_SPRITE: s_sprites.Fresh(static_cast<CLayerSpriteElement*>(el)); s_sprites.Push(static_cast<CLayerSpriteElement*>(el)); break;
    case LAYER_ELEMENT_TILEMAP: {
        auto* e = static_cast<CLayerTilemapElement*>(el);
        if (e->m_ownsTiles) KN_FREE(e->m_pTiles);
        s_tilemaps.Fresh(e);
        s_tilemaps.Push(e);
        break;
    }
    case LAYER_ELEMENT_PARTICLESYSTEM: s_particles.Fresh(static_cast<CLayerParticleElement*>(el)); s_particles.Push(static_cast<CLayerParticleElement*>(el)); break;
    case LAYER_ELEMENT_TILE: s_tiles.Fresh(static_cast<CLayerTileElement*>(el)); s_tiles.Push(static_cast<CLayerTileElement*>(el)); break;
    case LAYER_ELEMENT_SEQUENCE: s_sequences.Fresh(static_cast<CLayerSequenceElement*>(el)); s_sequences.Push(static_cast<CLayerSequenceElement*>(el)); break;
    default: break;  // not a pooled record: dropped
    }
}

void FreeLayerRecord(CLayer* layer) {
    if (!layer) return;
    layer->Reset();
    s_layers.Push(layer);
}

void InsertLayer(CRoom* room, CLayer* layer) {
    CLayer* at = room->layersFirst;
    while (at && at->m_depth <= layer->m_depth) at = at->m_flink;
    LayerLinkBefore(room, at, layer);
    ++room->layerCount;
    room->layerMap.Insert(layer->m_id, layer);
}

CLayer* AddLayer(CRoom* room, int32_t depth, const char* name) {
    CLayer* l = NewLayer();
    l->m_id = NextLayerId();
    l->m_depth = depth;
    l->m_pName = String_Duplicate(name);
    l->m_ownsName = l->m_pName != nullptr;
    if (room) InsertLayer(room, l);
    return l;
}

CLayer* AddDynamicLayer(CRoom* room, int32_t depth) {
    CLayer* l = AddLayer(room, depth, nullptr);
    l->m_dynamic = true;
    return l;
}

CLayer* GetLayerFromID(CRoom* room, int32_t id) {
    if (!room) return nullptr;
    CLayer** v = room->layerMap.FindValue(id);
    return v ? *v : nullptr;
}

CLayer* GetLayerFromName(CRoom* room, const char* name) {
    if (!room || !name) return nullptr;
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        if (l->m_pName && strcasecmp(l->m_pName, name) == 0) return l;
    return nullptr;
}

CLayer* GetLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly) {
    if (!room) return nullptr;
    for (CLayer* l = room->layersFirst; l && l->m_depth <= depth; l = l->m_flink)
        if (l->m_depth == depth && (!dynamicOnly || l->m_dynamic)) return l;
    return nullptr;
}

int32_t GetLayerCount(CRoom* room) { return room ? room->layerCount : 0; }

namespace {
void DropLayer(CRoom* room, CLayer* layer) {
    LayerUnlink(room, layer);
    --room->layerCount;
    room->layerMap.Delete(layer->m_id);
    FreeLayerRecord(layer);
}

void MergeInto(CRoom* room, CLayer* layer, CLayer* target) {
    const uint32_t deact = INSTFLAG_IN_DEACTIVATED_LIST;
    std::vector<CLayerElementBase*> a, m, d, t;
    CLayerElementBase* e = layer->m_elementsFirst;
    while (e && IsActiveInstanceEl(e, deact)) a.push_back(e), e = e->m_flink;
    while (e && !IsDeactivatedInstanceEl(e, deact)) m.push_back(e), e = e->m_flink;
    while (e) d.push_back(e), e = e->m_flink;
    for (CLayerElementBase* x = target->m_elementsFirst; x; x = x->m_flink) t.push_back(x);
    size_t fd = t.size();
    for (size_t i = 0; i < t.size(); ++i)
        if (IsDeactivatedInstanceEl(t[i], deact)) {
            fd = i;
            break;
        }
    size_t afterLa = 0;  // index just past the last active-instance element before fd
    for (size_t i = 0; i < fd; ++i)
        if (IsActiveInstanceEl(t[i], deact)) afterLa = i + 1;
    std::vector<CLayerElementBase*> out;
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), t.begin(), t.begin() + afterLa);
    out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), t.begin() + afterLa, t.begin() + fd);
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), t.begin() + fd, t.end());
    target->m_elementsFirst = target->m_elementsLast = nullptr;
    target->m_otherElementCount = 0;
    for (CLayerElementBase* x : out) {
        ElLinkEnd(target, x);
        x->m_layer = target;
        if (CInstance* i = ElInstance(x)) i->layer = target->m_id;
    }
    target->m_elementCount = int32_t(out.size());
    layer->m_elementsFirst = layer->m_elementsLast = nullptr;
    layer->m_elementCount = 0;
    layer->m_otherElementCount = 0;
    ++layer->m_linkStamp;
    DropLayer(room, layer);
}
}  // namespace

void SetLayerDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge) {
    if (!room || !layer || layer->m_depth == depth) return;
    int32_t old = layer->m_depth;
    layer->m_depth = depth;
    merge = merge && layer->m_dynamic;
    if (depth > old) {
        for (CLayer* s = layer->m_flink; s; s = s->m_flink) {
            if (merge && s->m_dynamic && s->m_depth == depth) {
                MergeInto(room, layer, s);
                return;
            }
            if (s->m_depth > depth) {
                if (layer->m_flink != s) {
                    LayerUnlink(room, layer);
                    LayerLinkBefore(room, s, layer);
                }
                return;
            }
        }
        if (room->layersLast != layer) {
            LayerUnlink(room, layer);
            LayerLinkBefore(room, nullptr, layer);
        }
    } else {
        for (CLayer* s = layer->m_blink; s; s = s->m_blink) {
            if (merge && s->m_dynamic && s->m_depth == depth) {
                MergeInto(room, layer, s);
                return;
            }
            if (s->m_depth < depth) {
                if (layer->m_blink != s) {
                    LayerUnlink(room, layer);
                    LayerLinkBefore(room, s->m_flink, layer);
                }
                return;
            }
        }
        if (room->layersFirst != layer) {
            LayerUnlink(room, layer);
            LayerLinkBefore(room, room->layersFirst, layer);
        }
    }
}

void AddElementToLayer(CRoom* room, CLayer* layer, CLayerElementBase* el, bool append) {
    if (!room || !layer || !el) return;
    if (append) {
        ElLinkEnd(layer, el);
    } else if (el->m_type == LAYER_ELEMENT_INSTANCE) {
        ElLinkFront(layer, el);
    } else {
        CLayerElementBase* after = nullptr;
        for (CLayerElementBase* x = layer->m_elementsFirst; x && IsActiveInstanceEl(x, INSTFLAG_DEACTIVATED);
             x = x->m_flink)
            after = x;
        ElLinkAfter(layer, after, el);
    }
    ++layer->m_elementCount;
    el->m_layer = layer;
    room->elementMap.Insert(el->m_id, el);
    if (el->m_type == LAYER_ELEMENT_INSTANCE)
        room->instanceElementMap.Insert(static_cast<CLayerInstanceElement*>(el)->m_instanceID, el);
}

int32_t AddNewElement(CRoom* room, CLayer* layer, CLayerElementBase* el, bool makeRuntime) {
    if (!room || !layer || !el) return -1;
    el->m_id = NextElementId();
    AddElementToLayer(room, layer, el, false);
    if (makeRuntime) CreateElementRuntime(room, layer, el);
    return el->m_id;
}

int32_t AddNewElementAtDepth(CRoom* room, int32_t depth, CLayerElementBase* el, bool makeRuntime, bool dynamic) {
    if (!room || !el) return -1;
    CLayer* l = GetLayerAtDepth(room, depth, dynamic);
    if (!l) {
        if (!dynamic) return -1;
        l = AddDynamicLayer(room, depth);
    }
    return AddNewElement(room, l, el, makeRuntime);
}

CLayerElementBase* GetElementFromID(CRoom* room, int32_t id, CLayer** outLayer) {
    if (!room) return nullptr;
    CLayerElementBase* el = nullptr;
    if (room->lastElement && room->lastElement->m_id == id) {
        el = room->lastElement;
    } else {
        CLayerElementBase** v = room->elementMap.FindValue(id);
        if (v) el = *v;
        if (el) room->lastElement = el;
    }
    if (outLayer) *outLayer = el ? el->m_layer : nullptr;
    return el;
}

namespace {
// Frees one element of a room (not the layer).
void FreeElement(CRoom* room, CLayerElementBase* el, bool destroyInstance) {
    room->elementMap.Delete(el->m_id);
    if (room->lastElement == el) room->lastElement = nullptr;
    DestroyElementRuntime(room, el);
    CLayer* layer = el->m_layer;
    if (layer) {
        ElUnlink(layer, el);
        --layer->m_elementCount;
    }
    if (el->m_type == LAYER_ELEMENT_INSTANCE) {
        auto* ie = static_cast<CLayerInstanceElement*>(el);
        CLayerElementBase** cur = room->instanceElementMap.FindValue(ie->m_instanceID);
        if (cur && *cur == el) room->instanceElementMap.Delete(ie->m_instanceID);
        CInstance* inst = ie->m_pInstance;
        if (!inst && ie->m_instanceID >= 0) inst = nullptr;
        if (inst) {
            inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
            inst->layer = -1;
        }
        if (destroyInstance && ie->m_instanceID != -14) {
            CInstance* target = inst ? inst : InstanceMap_Find(ie->m_instanceID);
            if (target && g_LayerServices.destroyInstance) g_LayerServices.destroyInstance(target);
        }
    }
    FreeElementRecord(el);
}
}  // namespace

void RemoveElement(CRoom* room, int32_t id, bool destroyEmptyDynamic, bool destroyInstance) {
    CLayerElementBase* el = GetElementFromID(room, id, nullptr);
    if (!el) return;
    CLayer* layer = el->m_layer;
    FreeElement(room, el, destroyInstance);
    if (destroyEmptyDynamic && layer && layer->m_dynamic && layer->m_elementCount == 0) RemoveLayer(room, layer->m_id);
}

void RemoveLayer(CRoom* room, int32_t id) {
    CLayer* layer = GetLayerFromID(room, id);
    if (!layer || layer->m_deleting) return;
    layer->m_deleting = true;
    while (layer->m_elementsFirst) FreeElement(room, layer->m_elementsFirst, true);
    DropLayer(room, layer);
}

void MoveElement(CRoom* room, CLayerElementBase* el, CLayer* target) {
    if (!room || !el || !target || el->m_layer == target) return;
    if (el->m_layer) {
        ElUnlink(el->m_layer, el);
        --el->m_layer->m_elementCount;
    }
    CInstance* inst = ElInstance(el);
    if (inst) {
        inst->layer = target->m_id;
        inst->m_Instflags |= INSTFLAG_ON_LAYER;
    }
    AddElementToLayer(room, target, el, false);
    if (inst) RepositionInstanceElement(room, inst);
}

void AddInstance(CRoom* room, CInstance* inst) {
    if (!room || !inst || !g_RoomLayersInUse || (inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    if (CLayer* l = GetLayerFromID(room, inst->layer)) {
        AddInstanceToLayer(room, l, inst);
        return;
    }
    int32_t d = Real_TruncateToInt32(inst->i_depth);
    CLayer* found = nullptr;
    for (CLayer* l = room->layersFirst; l && l->m_depth <= d; l = l->m_flink)
        if (l->m_dynamic && l->m_depth == d) {
            found = l;
            break;
        }
    if (!found) found = AddDynamicLayer(room, d);
    AddInstanceToLayer(room, found, inst);
}

void AddInstanceToLayer(CRoom* room, CLayer* layer, CInstance* inst) {
    if (!room || !layer || !inst || (inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    CLayerElementBase** found = room->instanceElementMap.FindValue(inst->i_id);
    CLayerInstanceElement* el = found ? static_cast<CLayerInstanceElement*>(*found) : nullptr;
    bool fresh = false;
    if (el && el->m_pInstance) {
        g_pConsole->Output("Attempting to add instance %d multiple times to a layer\n", inst->i_id);
        return;
    }
    if (!el) {
        el = NewInstanceElement();
        el->m_id = NextElementId();
        el->m_instanceID = inst->i_id;
        fresh = true;
    }
    el->m_pInstance = inst;
    inst->layer = layer->m_id;
    inst->i_depth = float(layer->m_depth);
    inst->m_Instflags |= INSTFLAG_ON_LAYER;
    el->m_runtimeDataInitialised = true;
    if (fresh) AddElementToLayer(room, layer, el, (inst->m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST) != 0);
    else if (inst->m_Instflags & INSTFLAG_DEACTIVATED) RepositionInstanceElement(room, inst);
}

void RemoveInstance(CRoom* room, CInstance* inst) {
    if (!room || !inst || !(inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    if (CLayer* l = GetLayerFromID(room, inst->layer)) {
        RemoveInstanceFromLayer(room, l, inst);
        return;
    }
    inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
    inst->layer = -1;
}

void RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* inst) {
    if (!room || !layer || !inst || !(inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    CLayerElementBase** found = room->instanceElementMap.FindValue(inst->i_id);
    if (!found || !(*found)->m_layer) return;
    CLayerElementBase* el = *found;
    if (el->m_layer != layer) {
        g_pConsole->Output("Layer system integrity compromised, instance %d not on layer %d\n", inst->i_id,
                           layer->m_id);
        return;
    }
    room->elementMap.Delete(el->m_id);
    room->instanceElementMap.Delete(inst->i_id);
    ElUnlink(layer, el);
    --layer->m_elementCount;
    if (room->lastElement == el) room->lastElement = nullptr;
    FreeElementRecord(el);
    inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
    inst->layer = -1;
    if (layer->m_dynamic && layer->m_elementCount == 0) RemoveLayer(room, layer->m_id);
}

void UpdateInstanceDepth(CRoom* room, CInstance* inst) {
    if (!room || !inst || !(inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    CLayer* layer = GetLayerFromID(room, inst->layer);
    if (!layer) return;
    int32_t d = Real_TruncateToInt32(inst->i_depth);
    if (layer->m_depth == d) return;
    if (std::fabs(inst->i_depth - float(layer->m_depth)) < 20.0f && layer->m_dynamic && layer->m_elementCount == 1) {
        if (ElInstance(layer->m_elementsFirst) == inst) SetLayerDepth(room, layer, d, true);
        return;
    }
    float keep = inst->i_depth;
    RemoveInstanceFromLayer(room, layer, inst);
    inst->layer = -1;
    inst->i_depth = keep;
    AddInstance(room, inst);
}

void RepositionInstanceElement(CRoom* room, CInstance* inst) {
    if (!room || !inst || !g_RoomLayersInUse || !(inst->m_Instflags & INSTFLAG_ON_LAYER)) return;
    CLayerElementBase** found = room->instanceElementMap.FindValue(inst->i_id);
    if (!found || !(*found)->m_layer) return;
    CLayerElementBase* el = *found;
    CLayer* layer = el->m_layer;
    ElUnlink(layer, el);
    if (inst->m_Instflags & INSTFLAG_DEACTIVATED) ElLinkEnd(layer, el);
    else ElLinkFront(layer, el);
}

int32_t GetInstanceLayerID(CRoom* room, int32_t instanceId) {
    if (!room) return -1;
    CLayerElementBase** found = room->instanceElementMap.FindValue(instanceId);
    return found && (*found)->m_layer ? (*found)->m_layer->m_id : -1;
}

void CreateElementRuntime(CRoom* room, CLayer* layer, CLayerElementBase* el) {
    if (!room || !layer || !el || el->m_runtimeDataInitialised) return;
    if (el->m_type < 1 || el->m_type > 8) return;
    switch (el->m_type) {
    case LAYER_ELEMENT_INSTANCE: {
        auto* ie = static_cast<CLayerInstanceElement*>(el);
        if (ie->m_instanceID < 0) return;
        CInstance* inst = InstanceMap_Find(ie->m_instanceID);
        if (!inst) return;
        if (inst->m_Instflags & INSTFLAG_ON_LAYER) {
            CLayerElementBase** old = room->instanceElementMap.FindValue(inst->i_id);
            if (old && *old != el && (*old)->m_layer) {
                CLayerElementBase* o = *old;
                ElUnlink(o->m_layer, o);
                --o->m_layer->m_elementCount;
                room->elementMap.Delete(o->m_id);
                if (room->lastElement == o) room->lastElement = nullptr;
                FreeElementRecord(o);
            }
            room->instanceElementMap.Insert(inst->i_id, el);
        }
        ie->m_pInstance = inst;
        inst->layer = layer->m_id;
        inst->m_Instflags |= INSTFLAG_ON_LAYER;
        break;
    }
    case LAYER_ELEMENT_OLDTILEMAP: {
        auto* e = static_cast<CLayerOldTilemapElement*>(el);
        if (e->m_pTiles) {
            int32_t n = e->m_tileCount;
            const uint8_t* rec = e->m_pTiles + 8;
            for (int32_t i = 0; i < n; ++i) {
                if (e->m_blockCount * 32 <= i) {
                    OldTileBlock* b = TakeBlock();
                    b->prev = e->m_lastBlock;
                    if (e->m_lastBlock) e->m_lastBlock->next = b;
                    else e->m_firstBlock = b;
                    e->m_lastBlock = b;
                    ++e->m_blockCount;
                }
                int32_t w[12];
                std::memcpy(w, rec + size_t(i) * 48, 48);
                LegacyTileSlot& s = e->m_lastBlock->slots[e->m_lastBlock->used++];
                s.x = float(w[0]);
                s.y = float(w[1]);
                s.index = w[2];
                s.left = w[3], s.top = w[4], s.width = w[5], s.height = w[6];
                s.depth = float(w[7]);
                s.id = w[8];
                std::memcpy(&s.xscale, &w[9], 4);
                std::memcpy(&s.yscale, &w[10], 4);
                s.blend = uint32_t(w[11]) & 0xFFFFFF;
                s.alpha = float(uint32_t(w[11]) >> 24) / 255.0f;
                s.visible = 1;
            }
        }
        break;
    }
    case LAYER_ELEMENT_SEQUENCE:
        // Without the sequence module the element stays unmade and the next
        // room start tries again.
        if (!g_LayerServices.sequenceElementCreate ||
            !g_LayerServices.sequenceElementCreate(room, static_cast<CLayerSequenceElement*>(el)))
            return;
        room->AddSequenceElementId(el->m_id);
        break;
    case LAYER_ELEMENT_PARTICLESYSTEM:
        if (g_LayerServices.particleElementCreate)
            g_LayerServices.particleElementCreate(room, layer, static_cast<CLayerParticleElement*>(el));
        break;
    default: break;
    }
    el->m_runtimeDataInitialised = true;
}

void DestroyElementRuntime(CRoom* room, CLayerElementBase* el) {
    if (!room || !el || !el->m_runtimeDataInitialised) return;
    switch (el->m_type) {
    case LAYER_ELEMENT_SEQUENCE:
        room->RemoveSequenceElementId(el->m_id);
        if (g_LayerServices.sequenceElementDestroy)
            g_LayerServices.sequenceElementDestroy(room, static_cast<CLayerSequenceElement*>(el));
        break;
    case LAYER_ELEMENT_OLDTILEMAP: ReturnBlocks(static_cast<CLayerOldTilemapElement*>(el)); break;
    case LAYER_ELEMENT_INSTANCE: {
        auto* ie = static_cast<CLayerInstanceElement*>(el);
        if (ie->m_instanceID >= 0) {
            if (CInstance* inst = InstanceMap_Find(ie->m_instanceID)) {
                inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
                inst->layer = -1;
            }
        }
        ie->m_pInstance = nullptr;
        break;
    }
    default: break;
    }
    el->m_runtimeDataInitialised = false;
}

CLayer* GetNthLayer(CRoom* room, int32_t n) {
    if (!room || n < 0) return nullptr;
    CLayer* l = room->layersFirst;
    while (l && n-- > 0) l = l->m_flink;
    return l;
}

int32_t GetLayerDepth(CRoom* room, int32_t id) {
    CLayer* l = GetLayerFromID(room, id);
    return l ? l->m_depth : -1;
}

CLayerElementBase* GetElementByName(CRoom* room, CLayer* layer, const char* name) {
    if (!room || !name) return nullptr;
    for (CLayer* l = layer ? layer : room->layersFirst; l; l = layer ? nullptr : l->m_flink)
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink)
            if (e->m_pName && strcasecmp(e->m_pName, name) == 0) return e;
    return nullptr;
}

CLayerElementBase* GetLastElementOfKind(CLayer* layer, int32_t kind) {
    if (!layer) return nullptr;
    for (CLayerElementBase* e = layer->m_elementsLast; e; e = e->m_blink)
        if (e->m_type == kind) return e;
    return nullptr;
}

CLayerElementBase* GetLayerElementByID(CLayer* layer, int32_t id) {
    if (!layer) return nullptr;
    for (CLayerElementBase* e = layer->m_elementsFirst; e; e = e->m_flink)
        if (e->m_id == id) return e;
    return nullptr;
}

int32_t g_LayerTargetRoom = -1;

CRoom* GetTargetRoom() {
    if (g_LayerTargetRoom == -1) return g_CurrentRoom;
    if (g_LayerServices.persistentCopy) {
        CRoom* c = g_LayerServices.persistentCopy(g_LayerTargetRoom);
        if (c && c->persistent) return c;
    }
    if (g_LayerServices.roomGet) {
        if (CRoom* r = g_LayerServices.roomGet(g_LayerTargetRoom)) return r;
    }
    return g_CurrentRoom;
}

void StartRoomLayers(CRoom* room) {
    if (!room || !g_RoomLayersInUse) return;
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        for (CLayerElementBase* e = l->m_elementsFirst; e;) {
            CLayerElementBase* n = e->m_flink;
            CreateElementRuntime(room, l, e);
            e = n;
        }
    // Instances of the room not yet placed (the room's lists are the map).
    for (CInstance* i = room->activeList.first; i; i = i->roomNext) AddInstance(room, i);
    for (CInstance* i = room->deactivatedList.first; i; i = i->roomNext) AddInstance(room, i);
    for (CLayer* l = room->layersFirst; l;) {
        CLayer* nextLayer = l->m_flink;
        int32_t lid = l->m_id;
        for (CLayerElementBase* e = l->m_elementsFirst; e;) {
            CLayerElementBase* n = e->m_flink;
            if (e->m_type == LAYER_ELEMENT_INSTANCE && !ElInstance(e)) RemoveElement(room, e->m_id, true, false);
            e = n;
        }
        if (GetLayerFromID(room, lid) == l) {
            std::vector<CLayerElementBase*> deact;
            for (CLayerElementBase* e = l->m_elementsLast; e; e = e->m_blink)
                if (IsDeactivatedInstanceEl(e, INSTFLAG_DEACTIVATED)) deact.push_back(e);
            for (CLayerElementBase* e : deact) {
                ElUnlink(l, e);
                ElLinkEnd(l, e);
            }
        }
        l = nextLayer;
    }
}

void EndRoomLayers(CRoom* room) {
    if (!room) return;
    for (CLayer* l = room->layersFirst; l; l = l->m_flink)
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) DestroyElementRuntime(room, e);
}

void ClearRoomLayers(CRoom* room) {
    if (!room) return;
    while (CLayer* l = room->layersFirst) {
        while (l->m_elementsFirst) FreeElement(room, l->m_elementsFirst, false);
        LayerUnlink(room, l);
        --room->layerCount;
        FreeLayerRecord(l);
    }
    room->layerCount = 0;
    room->layerMap.Clear();
    room->elementMap.Clear();
    room->instanceElementMap.Clear();
    room->lastElement = nullptr;
}

}  // namespace CLayerManager

int32_t Keyframe_GetIndexAtTime(const KeyframeSpan* keys, int32_t count, float t, float sequenceLength) {
    if (!keys) return -1;
    struct Spans {
        const KeyframeSpan* k;
        int32_t n;
        int32_t Count() const { return n; }
        float Frame(int32_t i) const { return k[i].time; }
        float Length(int32_t i) const { return k[i].length; }
        bool Stretch(int32_t i) const { return k[i].stretch; }
    };
    return KeyframeSearch_IndexAt(Spans{keys, count}, t, sequenceLength);
}
