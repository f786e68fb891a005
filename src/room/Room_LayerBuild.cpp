// Layer building from the game file, copying between rooms, the save form
// of one layer, and the per-step element animation.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Args.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/IBuffer.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Runner_Form.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// Reinterprets the bits of a file word as a float, so 0x3F800000 gives 1.0. A numeric cast would
// turn the same word into 1065353216.0. The memcpy avoids reading an integer object through a
// float pointer, which the language does not allow.
float F32(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// Reads n words at off; false when they lie outside the image.
bool Words(const FormView& v, uint64_t off, uint32_t* out, int n) {
    // The bounds check comes before the copy, so out is untouched when this returns false. The
    // product is taken in 64 bits, and memcpy lets off have any alignment.
    if (!v.Has(off, uint64_t(n) * 4)) return false;
    std::memcpy(out, v.base + off, size_t(n) * 4);
    return true;
}

// A list: count, then count offsets. False for a list outside the image or a
// negative count.
bool ListAt(const FormView& v, uint32_t off, int32_t* count) {
    // The signed read lets a count with its top bit set be refused as negative. The second check
    // covers only the table of entries. A record that an entry points to needs its own check,
    // which the callers make through Words or a further Has.
    int32_t n;
    if (!v.I32(off, &n) || n < 0) return false;
    if (!v.Has(uint64_t(off) + 4, uint64_t(n) * 4)) return false;
    *count = n;
    return true;
}

// Entry i sits behind the count word, at listOff + 4 + 4 * i: entry 2 of a list at 100 is read
// from 112. The index is not checked here, so ListAt must have accepted the list and i must lie
// below its count.
uint32_t ListEntry(const FormView& v, uint32_t listOff, int32_t i) {
    uint32_t w = 0;
    v.U32(uint64_t(listOff) + 4 + uint64_t(i) * 4, &w);
    return w;
}

// Parses one text value and appends it to the parameter's array. Type 2 stores a duplicated
// string, type 1 four floats and type 0 one float. p->count counts array slots, not values, so two
// type 1 entries under one name leave a count of 8. The array holds either strings or floats, and
// the caller has to keep the two apart.
bool AddParamValues(LayerEffectParam* p, int32_t type, const char* text) {
    if (type == 2) {
        char** t = static_cast<char**>(KN_REALLOC(p->values, sizeof(char*) * size_t(p->count + 1)));
        t[p->count++] = String_Duplicate(text);
        p->values = t;
        return true;
    }
    int add = type == 1 ? 4 : 1;
    float* f = static_cast<float*>(KN_REALLOC(p->values, sizeof(float) * size_t(p->count + add)));
    float* dst = f + p->count;
    if (type == 0) {
        // The number text of the parameter; text that is no number reads 0
        // (a load never stops on an effect parameter).
        char* end = nullptr;
        double d = std::strtod(text, &end);
        dst[0] = end == text ? 0.0f : float(d);
    } else {
        // The four slots are cleared first, so text that does not start with '#' still adds four
        // zeros and the count stays a multiple of four for such values.
        dst[0] = dst[1] = dst[2] = dst[3] = 0;
        if (text[0] == '#') {
            // The hex digits form one 32-bit number that is taken apart from its low byte upwards.
            // "#FF8000FF" gives 1, 0, about 0.502 and 1. Shorter text leaves the high components
            // at zero: "#FF" gives 1, 0, 0, 0.
            uint32_t v = uint32_t(std::strtoull(text + 1, nullptr, 16));
            dst[0] = float(v & 0xFF) / 255.0f;
            dst[1] = float((v >> 8) & 0xFF) / 255.0f;
            dst[2] = float((v >> 16) & 0xFF) / 255.0f;
            dst[3] = float(v >> 24) / 255.0f;
        }
    }
    p->count += add;
    p->values = f;
    return true;
}

// Builds the effect parameters from n entries at off.
void BuildEffectParams(const FormView& v, LayerEffectInfo* info, uint64_t off, int32_t n) {
    // Neighbouring entries with the same name become one parameter with several values, and only
    // the previous name is compared. The names A, A, B give two parameters, while A, B, A give
    // three. Each entry is three words: type, name offset and value offset.
    const char* prevName = nullptr;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t w[3];
        // An entry outside the image ends the loop, but the parameters built so far stay in info.
        if (!Words(v, off + uint64_t(i) * 12, w, 3)) return;
        const char* value = w[2] ? v.Str(w[2]) : nullptr;
        const char* name = v.Str(w[1]);
        // A skipped entry does not change prevName, so entries of the same name on either side of
        // it still join one parameter. Values that mention a .png or .jpg file are left out this
        // way.
        if (!value || !name || std::strstr(value, ".png") || std::strstr(value, ".jpg")) continue;
        int32_t type = int32_t(w[0]);
        if (type < 0 || type > 2) continue;  // no such parameter type: nothing to store
        if (!prevName || std::strcmp(prevName, name) != 0) {
            // The array may move when it grows, so pointers into info->params from before this
            // call are stale. That is why p is fetched again below. The structs are moved as raw
            // bytes, so LayerEffectParam must not hold pointers into itself.
            info->params = static_cast<LayerEffectParam*>(
                KN_REALLOC(info->params, sizeof(LayerEffectParam) * size_t(info->paramCount + 1)));
            LayerEffectParam* p = new (&info->params[info->paramCount++]) LayerEffectParam();
            p->name = String_Duplicate(name);
            p->kind = type == 2 ? 4 : 1;
        }
        prevName = name;
        LayerEffectParam* p = &info->params[info->paramCount - 1];
        // Types 0 and 1 both store floats and may follow each other under one name. Strings and
        // floats cannot, because the element size and meaning of the array depend on p->kind.
        if ((type == 2) != (p->kind == 4)) continue;  // mixed kinds under one name: not storable
        AddParamValues(p, type, value);
    }
}

// Splits a packed colour into its low 24 bits and an alpha taken from the top byte. 0x80FFFFFF
// gives a blend of 0xFFFFFF and an alpha of 128 / 255, about 0.502.
void SetBlend(uint32_t colour, uint32_t* blend, float* alpha) {
    *blend = colour & 0xFFFFFF;
    *alpha = float(colour >> 24) / 255.0f;
}

// Reads the type data of one layer. False when it lies outside the image.
bool BuildLayerContent(CRoom* room, CLayer* layer, const FormView& v, int32_t type, uint64_t off) {
    using namespace CLayerManager;
    // The type selects the layout of the data at off, which starts right behind the layer's effect
    // parameters. A type without a case has nothing to read and counts as success. When a case
    // fails part way, the elements already added stay on the layer.
    switch (type) {
    case 1: {
        uint32_t w[10];
        if (!Words(v, off, w, 10)) return false;
        auto* el = NewBackgroundElement();
        auto* d = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
        d->visible = w[0] != 0;
        d->foreground = w[1] != 0;
        d->index = int32_t(w[2]);
        d->htiled = w[3] != 0;
        d->vtiled = w[4] != 0;
        d->stretch = w[5] != 0;
        SetBlend(w[6], &d->blend, &d->alpha);
        d->imageIndex = F32(w[7]);
        d->imageSpeed = F32(w[8]);
        d->speedType = int32_t(w[9]);
        el->m_pBackground = d;
        // The element borrows the layer's name pointer instead of copying the text. CopyRoomLayers
        // compares these pointers to tell a borrowed layer name from a name of the element's own.
        el->m_pName = layer->m_pName;
        el->m_id = NextElementId();
        AddElementToLayer(room, layer, el, false);
        return true;
    }
    case 2: {
        int32_t n;
        if (!ListAt(v, uint32_t(off), &n)) return false;
        for (int32_t i = 0; i < n; ++i) {
            auto* el = NewInstanceElement();
            // In this list the entry is the instance id itself, not an offset to a record. So zero
            // is not skipped here, unlike in the lists of the next case.
            el->m_instanceID = int32_t(ListEntry(v, uint32_t(off), i));
            el->m_id = NextElementId();
            AddElementToLayer(room, layer, el, false);
        }
        return true;
    }
    case 3: {
        uint32_t lists[4];
        if (!Words(v, off, lists, 4)) return false;
        // The four lists hold tiles, sprites, sequences and particle systems, in that order. A
        // list offset of zero means the layer has no such list, and a zero entry inside a list is
        // an empty slot.
        for (int k = 0; k < 4; ++k) {
            if (lists[k] == 0) continue;
            int32_t n;
            if (!ListAt(v, lists[k], &n)) return false;
            for (int32_t i = 0; i < n; ++i) {
                uint32_t r = ListEntry(v, lists[k], i);
                if (r == 0) continue;
                uint32_t w[12];
                // Record length in words for each of the four lists, so a tile record takes 48
                // bytes and a particle record 32. The whole record is checked before an element is
                // made, so a failure here leaves no element without an owner.
                static const int kWords[4] = {12, 11, 11, 8};
                if (!Words(v, r, w, kWords[k])) return false;
                CLayerElementBase* el = nullptr;
                if (k == 0) {
                    auto* t = NewTileElement();
                    t->m_visible = true;
                    t->m_index = int32_t(w[2]);
                    t->m_xo = int32_t(w[3]);
                    t->m_yo = int32_t(w[4]);
                    t->m_w = int32_t(w[5]);
                    t->m_h = int32_t(w[6]);
                    t->m_x = float(int32_t(w[0]));
                    t->m_y = float(int32_t(w[1]));
                    t->m_imageScaleX = F32(w[9]);
                    t->m_imageScaleY = F32(w[10]);
                    SetBlend(w[11], &t->m_imageBlend, &t->m_imageAlpha);
                    el = t;
                } else if (k == 1) {
                    auto* s = NewSpriteElement();
                    s->m_pName = v.Str(w[0]);
                    s->m_spriteIndex = int32_t(w[1]);
                    s->m_x = float(int32_t(w[2]));
                    s->m_y = float(int32_t(w[3]));
                    s->m_imageScaleX = F32(w[4]);
                    s->m_imageScaleY = F32(w[5]);
                    SetBlend(w[6], &s->m_imageBlend, &s->m_imageAlpha);
                    s->m_imageSpeed = F32(w[7]);
                    s->m_speedType = int32_t(w[8]);
                    // Both positions start at the same frame, so a sprite that is stepped along a
                    // sequence begins where the plain frame index says.
                    s->m_imageIndex = s->m_sequencePosition = F32(w[9]);
                    s->m_imageAngle = F32(w[10]);
                    el = s;
                } else if (k == 2) {
                    auto* s = NewSequenceElement();
                    s->m_pName = v.Str(w[0]);
                    s->m_sequenceIndex = int32_t(w[1]);
                    s->m_x = float(int32_t(w[2]));
                    s->m_y = float(int32_t(w[3]));
                    s->m_imageScaleX = F32(w[4]);
                    s->m_imageScaleY = F32(w[5]);
                    SetBlend(w[6], &s->m_imageBlend, &s->m_imageAlpha);
                    s->m_playbackSpeed = F32(w[7]);
                    s->m_speedType = int32_t(w[8]);
                    s->m_headPosition = F32(w[9]);
                    s->m_imageAngle = F32(w[10]);
                    el = s;
                } else {
                    auto* p = NewParticleSystemElement();
                    p->m_pName = v.Str(w[0]);
                    p->m_ps = int32_t(w[1]);
                    // The record only supplies m_ps. No particle system is created while loading,
                    // so the system id starts at -1.
                    p->m_systemID = -1;
                    p->m_x = float(int32_t(w[2]));
                    p->m_y = float(int32_t(w[3]));
                    p->m_imageScaleX = F32(w[4]);
                    p->m_imageScaleY = F32(w[5]);
                    SetBlend(w[6], &p->m_imageBlend, &p->m_imageAlpha);
                    p->m_imageAngle = F32(w[7]);
                    el = p;
                }
                el->m_id = NextElementId();
                AddElementToLayer(room, layer, el, false);
            }
        }
        return true;
    }
    case 4: {
        uint32_t w[3];
        if (!Words(v, off, w, 3)) return false;
        int32_t set = int32_t(w[0]), mw = int32_t(w[1]), mh = int32_t(w[2]);
        // A negative tile set index is a valid layer without a map: no element is made and the
        // size words are not looked at.
        if (set < 0) return true;
        if (mw < 0 || mh < 0) return false;
        // Both sizes are known to be non-negative here, so the product stays below 2^62 and the
        // byte count, four times that, still fits 64 bits in the check below.
        uint64_t cells = uint64_t(mw) * uint64_t(mh);
        if (!v.Has(off + 12, cells * 4)) return false;
        auto* t = NewTilemapElement();
        t->m_backgroundIndex = set;
        t->m_mapWidth = mw;
        t->m_mapHeight = mh;
        const uint8_t* src = v.base + off + 12;
        if (cells == 0) {
            t->m_pTiles = nullptr;
        } else if ((reinterpret_cast<uintptr_t>(src) & 3) == 0) {
            // Aligned cells are used in place without a copy, and m_ownsTiles is not set. The game
            // image therefore has to outlive this element, and a write to a cell would land in the
            // image itself.
            t->m_pTiles = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src));
        } else {  // misaligned cells: an own copy
            t->m_pTiles = static_cast<uint32_t*>(KN_ALLOC(size_t(cells) * 4));
            t->m_ownsTiles = true;
            std::memcpy(t->m_pTiles, src, size_t(cells) * 4);
        }
        t->m_pName = layer->m_pName;
        t->m_id = NextElementId();
        AddElementToLayer(room, layer, t, false);
        return true;
    }
    case 6:
        // BuildRoomLayers sets singleLayer for each layer that has an effect name. This layer type
        // is the one that clears it again, which is why the info must be attached before the
        // content is built.
        if (layer->m_pEffectInfo) layer->m_pEffectInfo->singleLayer = false;
        return true;
    default: return true;
    }
}

// Buffer helpers.
void PutNum(IBuffer* b, int32_t type, double d) {
    // The buffer takes its values as RValue, so each number travels as a real and Write converts
    // it to the requested type. A double holds each 32-bit integer exactly, so nothing is lost on
    // the way.
    RValue v;
    RValue_InitReal(&v, d);
    b->Write(type, &v);
}
double GetNum(IBuffer* b, int32_t type) {
    // The value starts as a real 0, so it is valid for the conversion and the release below even
    // if Read stores nothing.
    RValue v;
    RValue_InitReal(&v, 0);
    b->Read(type, &v);
    double d = Arg_GetReal(&v, 0);
    RValue_Release(&v);
    return d;
}
int32_t GetI(IBuffer* b) { return int32_t(GetNum(b, BUFFER_S32)); }
// The step through int64_t keeps the conversion defined for a negative number, which then wraps:
// -1 becomes 0xFFFFFFFF. A direct cast from a negative double to an unsigned type has no defined
// result.
uint32_t GetU(IBuffer* b) { return uint32_t(int64_t(GetNum(b, BUFFER_U32))); }
float GetF(IBuffer* b) { return float(GetNum(b, BUFFER_F32)); }
bool GetB(IBuffer* b) { return GetNum(b, BUFFER_S32) > 0.5; }

// Reduces a script or effect value to the number that is saved. A script index such as 12 is kept,
// while a value of a non-numeric kind, for example a method or an object, has no saved form and
// becomes -1.
double ScriptNumber(const RValue* v) {
    uint32_t k = v->Kind();
    if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL) return Arg_GetReal(v, 0);
    return -1;
}

}  // namespace

namespace CLayerManager {

// A missing room or a list offset of zero means there is nothing to build and counts as success.
// Each record is twelve words, followed by the effect parameters at twelve bytes each and then the
// type data. With two parameters the type data starts at r + 72. After a failure the room keeps
// the layers built so far.
bool BuildRoomLayers(CRoom* room, const FormView& v, uint32_t listOffset) {
    if (!room || listOffset == 0) return true;
    int32_t n;
    if (!ListAt(v, listOffset, &n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t r = ListEntry(v, listOffset, i);
        if (r == 0) continue;
        uint32_t w[12];
        if (!Words(v, r, w, 12)) return false;
        int32_t paramCount = int32_t(w[11]);
        // The parameter table is checked before the layer is created, so a bad count returns
        // without leaving a layer that no room holds.
        if (paramCount < 0 || !v.Has(uint64_t(r) + 48, uint64_t(paramCount) * 12)) return false;
        CLayer* layer = NewLayer();
        // The name points into the game image and is not owned by the layer, so the image must
        // stay loaded as long as the layer is in use.
        layer->m_pName = w[0] ? const_cast<char*>(v.Str(w[0])) : nullptr;
        layer->m_id = int32_t(w[1]);
        int32_t type = int32_t(w[2]);
        layer->m_depth = int32_t(w[3]);
        layer->m_xoffset = F32(w[4]);
        layer->m_yoffset = F32(w[5]);
        layer->m_hspeed = F32(w[6]);
        layer->m_vspeed = F32(w[7]);
        layer->m_visible = w[8] != 0;
        layer->m_effectEnabled = layer->m_effectEnabledThisFrame = w[9] != 0;
        const char* effectName = w[10] ? v.Str(w[10]) : nullptr;
        if (effectName) {
            auto* info = new (KN_ALLOC(sizeof(LayerEffectInfo))) LayerEffectInfo();
            info->name = String_Duplicate(effectName);
            info->singleLayer = true;
            BuildEffectParams(v, info, uint64_t(r) + 48, paramCount);
            layer->m_pEffectInfo = info;
        }
        // The layer joins the room first so that a failure below leaves
        // every record reachable for the room's clear.
        InsertLayer(room, layer);
        RaiseLoadedLayerCeiling(layer->m_id);
        if (!BuildLayerContent(room, layer, v, type, uint64_t(r) + 48 + uint64_t(paramCount) * 12)) return false;
    }
    return true;
}

// Replaces all layers of dest with copies of those in src. The two must be different rooms,
// because the clear would otherwise empty the source before it is walked. Layers and elements keep
// the ids of their originals, so the copies can be found under the same numbers in dest.
void CopyRoomLayers(CRoom* dest, CRoom* src) {
    if (!dest || !src) return;
    ClearRoomLayers(dest);
    dest->ClearEffectLayerIDs();
    for (CLayer* s = src->layersFirst; s; s = s->m_flink) {
        CLayer* l = NewLayer();
        l->m_id = s->m_id;
        l->m_depth = s->m_depth;
        l->m_xoffset = s->m_xoffset;
        l->m_yoffset = s->m_yoffset;
        l->m_hspeed = s->m_hspeed;
        l->m_vspeed = s->m_vspeed;
        l->m_visible = s->m_visible;
        RValue_Assign(&l->m_beginScript, &s->m_beginScript);
        RValue_Assign(&l->m_endScript, &s->m_endScript);
        l->m_effectEnabled = s->m_effectEnabled;
        l->m_effectEnabledThisFrame = s->m_effectEnabledThisFrame;
        l->SetEffect(&s->m_effect);
        l->m_shaderID = s->m_shaderID;
        // The list of effect layers was emptied above and is filled again here, with the layers
        // whose effect value is an object.
        if (s->m_effect.Kind() == VALUE_OBJECT) dest->AddEffectLayerID(l->m_id);
        if (s->m_pEffectInfo) {
            auto* info = new (KN_ALLOC(sizeof(LayerEffectInfo))) LayerEffectInfo();
            info->CopyFrom(s->m_pEffectInfo);
            l->m_pEffectInfo = info;
        }
        // An owned name is duplicated so that each layer can free its own text. A borrowed name
        // stays shared. If the duplicate is null, the layer is not marked as owner.
        l->m_pName = s->m_ownsName ? String_Duplicate(s->m_pName) : s->m_pName;
        l->m_ownsName = s->m_ownsName && l->m_pName;
        for (CLayerElementBase* e = s->m_elementsFirst; e; e = e->m_flink) {
            CLayerElementBase* c = nullptr;
            // c stays null for an element that cannot be copied: a background without data, an old
            // tilemap with neither records nor blocks, or an unknown type. Such elements are left
            // out after the switch.
            switch (e->m_type) {
            case LAYER_ELEMENT_BACKGROUND: {
                auto* se = static_cast<CLayerBackgroundElement*>(e);
                if (!se->m_pBackground) break;
                auto* ce = NewBackgroundElement();
                ce->m_pBackground = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData(*se->m_pBackground);
                c = ce;
                break;
            }
            case LAYER_ELEMENT_INSTANCE: {
                auto* ce = NewInstanceElement();
                ce->m_instanceID = static_cast<CLayerInstanceElement*>(e)->m_instanceID;
                c = ce;
                break;
            }
            case LAYER_ELEMENT_OLDTILEMAP: {
                auto* se = static_cast<CLayerOldTilemapElement*>(e);
                if (!se->m_pTiles && !se->m_firstBlock) break;
                auto* ce = NewOldTilemapElement();
                ce->m_tileCount = se->m_tileCount;
                if (se->m_pTiles) {
                    // The block holds eight bytes in front of its m_tileCount records, and both
                    // parts are copied together.
                    size_t bytes = 8 + size_t(se->m_tileCount) * kRoomRecordBytes;
                    ce->m_pTiles = static_cast<uint8_t*>(KN_ALLOC(bytes));
                    std::memcpy(ce->m_pTiles, se->m_pTiles, bytes);
                }
                // Blocks are copied by making the run-time part again.
                c = ce;
                break;
            }
            case LAYER_ELEMENT_SPRITE: {
                auto* se = static_cast<CLayerSpriteElement*>(e);
                auto* ce = NewSpriteElement();
                ce->m_spriteIndex = se->m_spriteIndex;
                ce->m_imageIndex = se->m_imageIndex;
                ce->m_imageSpeed = se->m_imageSpeed;
                ce->m_speedType = se->m_speedType;
                ce->m_imageScaleX = se->m_imageScaleX;
                ce->m_imageScaleY = se->m_imageScaleY;
                ce->m_imageAngle = se->m_imageAngle;
                ce->m_imageBlend = se->m_imageBlend;
                ce->m_imageAlpha = se->m_imageAlpha;
                ce->m_x = se->m_x;
                ce->m_y = se->m_y;
                // The copy's sequence position is started from the frame index, not from the
                // position the source had reached.
                ce->m_sequencePosition = se->m_imageIndex;
                c = ce;
                break;
            }
            case LAYER_ELEMENT_TILEMAP: {
                auto* se = static_cast<CLayerTilemapElement*>(e);
                auto* ce = NewTilemapElement();
                ce->m_backgroundIndex = se->m_backgroundIndex;
                ce->m_x = se->m_x;
                ce->m_y = se->m_y;
                ce->m_mapWidth = se->m_mapWidth;
                ce->m_mapHeight = se->m_mapHeight;
                ce->m_animationFrame = se->m_animationFrame;
                // A negative width or height counts as zero, so such a map gets no cell array.
                // Otherwise the copy owns its cells even if the source reads them straight from
                // the game image, and a change to one room's map cannot reach the other's. A
                // source without an array gives zeroed cells.
                size_t cells = size_t(se->m_mapWidth > 0 ? se->m_mapWidth : 0) * size_t(se->m_mapHeight > 0 ? se->m_mapHeight : 0);
                if (cells) {
                    ce->m_pTiles = static_cast<uint32_t*>(KN_ALLOC(cells * 4));
                    ce->m_ownsTiles = true;
                    if (se->m_pTiles) std::memcpy(ce->m_pTiles, se->m_pTiles, cells * 4);
                    else std::memset(ce->m_pTiles, 0, cells * 4);
                }
                c = ce;
                break;
            }
            case LAYER_ELEMENT_PARTICLESYSTEM: {
                auto* ce = NewParticleSystemElement();
                // Assigning the whole element also overwrites its base part, including the link to
                // the next element. The fresh base is saved first and put back afterwards, or the
                // copy would point into the source layer's list. The tile and sequence cases do
                // the same.
                CLayerElementBase hdr = *ce;
                *ce = *static_cast<CLayerParticleElement*>(e);
                static_cast<CLayerElementBase&>(*ce) = hdr;
                c = ce;
                break;
            }
            case LAYER_ELEMENT_TILE: {
                auto* ce = NewTileElement();
                CLayerElementBase hdr = *ce;
                *ce = *static_cast<CLayerTileElement*>(e);
                static_cast<CLayerElementBase&>(*ce) = hdr;
                c = ce;
                break;
            }
            case LAYER_ELEMENT_SEQUENCE: {
                auto* ce = NewSequenceElement();
                CLayerElementBase hdr = *ce;
                *ce = *static_cast<CLayerSequenceElement*>(e);
                static_cast<CLayerElementBase&>(*ce) = hdr;
                ce->m_instanceIndex = -1;  // the run-time instance belongs to the source
                c = ce;
                break;
            }
            default: break;
            }
            if (!c) continue;
            c->m_id = e->m_id;
            // Element names point at game data or at the owning layer's name.
            c->m_pName = (e->m_pName == s->m_pName) ? l->m_pName : e->m_pName;
            AddElementToLayer(dest, l, c, false);
        }
        // The layer is linked at the tail by hand, so dest ends up in the same order as src. The
        // count and the id map must be updated along with the links.
        l->m_flink = nullptr;
        l->m_blink = dest->layersLast;
        if (dest->layersLast) dest->layersLast->m_flink = l;
        else dest->layersFirst = l;
        dest->layersLast = l;
        ++dest->layerCount;
        dest->layerMap.Insert(l->m_id, l);
    }
}

// Writes one layer as a header and four groups, each a count followed by its records: backgrounds,
// tilemaps, sprites and tiles. RestoreRoomLayers reads the same fields in the same order and
// types, so a change here needs the matching change there and in its record sizes. Elements of
// other types are not written.
void SerialiseLayer(CLayer* l, IBuffer* b) {
    PutNum(b, BUFFER_S32, l->m_id);
    // A layer without a name gets a marker string, which keeps it distinct from a layer whose name
    // is empty.
    if (l->m_pName) b->WriteString(l->m_pName);
    else b->WriteString("\x04");
    PutNum(b, BUFFER_S32, l->m_depth);
    PutNum(b, BUFFER_F32, l->m_xoffset);
    PutNum(b, BUFFER_F32, l->m_yoffset);
    PutNum(b, BUFFER_F32, l->m_hspeed);
    PutNum(b, BUFFER_F32, l->m_vspeed);
    PutNum(b, BUFFER_S32, l->m_visible ? 1 : 0);
    PutNum(b, BUFFER_S32, l->m_dynamic ? 1 : 0);
    PutNum(b, BUFFER_S32, ScriptNumber(&l->m_beginScript));
    PutNum(b, BUFFER_S32, ScriptNumber(&l->m_endScript));
    PutNum(b, BUFFER_S32, ScriptNumber(&l->m_effect));
    PutNum(b, BUFFER_S32, l->m_shaderID);
    // Counts with the same type test that the writing loops use. The two must agree, because the
    // reader relies on the count to know where the next group starts.
    auto count = [l](int32_t kind) {
        int32_t n = 0;
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) n += e->m_type == kind;
        return n;
    };
    PutNum(b, BUFFER_S32, count(LAYER_ELEMENT_BACKGROUND));
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        if (e->m_type != LAYER_ELEMENT_BACKGROUND) continue;
        // An element without background data writes the default values, so the number of records
        // still matches the count written before them.
        CLayerBackgroundData d;
        if (auto* p = static_cast<CLayerBackgroundElement*>(e)->m_pBackground) d = *p;
        PutNum(b, BUFFER_S32, d.visible);
        PutNum(b, BUFFER_S32, d.foreground);
        PutNum(b, BUFFER_S32, d.index);
        PutNum(b, BUFFER_S32, d.htiled);
        PutNum(b, BUFFER_S32, d.vtiled);
        PutNum(b, BUFFER_F32, d.xscale);
        PutNum(b, BUFFER_F32, d.yscale);
        PutNum(b, BUFFER_S32, d.stretch);
        PutNum(b, BUFFER_S32, int32_t(d.blend));
        PutNum(b, BUFFER_F32, d.alpha);
        PutNum(b, BUFFER_F32, d.imageIndex);
        PutNum(b, BUFFER_F32, d.imageSpeed);
        PutNum(b, BUFFER_S32, d.speedType);
    }
    PutNum(b, BUFFER_S32, count(LAYER_ELEMENT_TILEMAP));
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        if (e->m_type != LAYER_ELEMENT_TILEMAP) continue;
        auto* t = static_cast<CLayerTilemapElement*>(e);
        PutNum(b, BUFFER_S32, t->m_backgroundIndex);
        b->WriteString(t->m_pName ? t->m_pName : "");
        PutNum(b, BUFFER_F32, t->m_x);
        PutNum(b, BUFFER_F32, t->m_y);
        PutNum(b, BUFFER_S32, t->m_mapWidth);
        PutNum(b, BUFFER_S32, t->m_mapHeight);
        PutNum(b, BUFFER_F32, t->m_animationFrame);
        int64_t cells = int64_t(t->m_mapWidth > 0 ? t->m_mapWidth : 0) * (t->m_mapHeight > 0 ? t->m_mapHeight : 0);
        // One word is written for each cell even if there is no array, because the reader derives
        // the number of cells from the width and height. A map of 10 by 5 always takes 50 words,
        // or 200 bytes.
        for (int64_t i = 0; i < cells; ++i) PutNum(b, BUFFER_U32, t->m_pTiles ? t->m_pTiles[i] : 0);
        PutNum(b, BUFFER_U32, t->m_tiledataMask);
    }
    PutNum(b, BUFFER_S32, count(LAYER_ELEMENT_SPRITE));
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        if (e->m_type != LAYER_ELEMENT_SPRITE) continue;
        auto* s = static_cast<CLayerSpriteElement*>(e);
        PutNum(b, BUFFER_S32, s->m_spriteIndex);
        PutNum(b, BUFFER_F32, s->m_imageSpeed);
        PutNum(b, BUFFER_S32, s->m_speedType);
        PutNum(b, BUFFER_F32, s->m_imageScaleX);
        PutNum(b, BUFFER_F32, s->m_imageScaleY);
        PutNum(b, BUFFER_F32, s->m_imageAngle);
        PutNum(b, BUFFER_U32, s->m_imageBlend);
        PutNum(b, BUFFER_F32, s->m_imageAlpha);
        PutNum(b, BUFFER_F32, s->m_x);
        PutNum(b, BUFFER_F32, s->m_y);
    }
    PutNum(b, BUFFER_S32, count(LAYER_ELEMENT_TILE));
    for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
        if (e->m_type != LAYER_ELEMENT_TILE) continue;
        auto* t = static_cast<CLayerTileElement*>(e);
        PutNum(b, BUFFER_S32, t->m_visible ? 1 : 0);
        PutNum(b, BUFFER_S32, t->m_index);
        PutNum(b, BUFFER_F32, t->m_x);
        PutNum(b, BUFFER_F32, t->m_y);
        PutNum(b, BUFFER_S32, t->m_w);
        PutNum(b, BUFFER_S32, t->m_h);
        PutNum(b, BUFFER_F32, t->m_imageScaleX);
        PutNum(b, BUFFER_F32, t->m_imageScaleY);
        PutNum(b, BUFFER_F32, t->m_reserved);
        PutNum(b, BUFFER_U32, t->m_imageBlend);
        PutNum(b, BUFFER_F32, t->m_imageAlpha);
        PutNum(b, BUFFER_S32, t->m_xo);
        PutNum(b, BUFFER_S32, t->m_yo);
    }
}

// Reads back what SerialiseLayer wrote. The layer keeps its saved id, while its elements get new
// ones. Without a room the data is still read, so the buffer moves past this layer, but the
// records are freed and the result is null.
CLayer* RestoreRoomLayers(CRoom* room, IBuffer* b) {
    CLayer* l = NewLayer();
    l->m_id = GetI(b);
    char* name = b->ReadString();
    l->m_pName = name;  // an own copy from the buffer
    l->m_ownsName = name != nullptr;
    l->m_depth = GetI(b);
    l->m_xoffset = GetF(b);
    l->m_yoffset = GetF(b);
    l->m_hspeed = GetF(b);
    l->m_vspeed = GetF(b);
    l->m_visible = GetB(b);
    l->m_dynamic = GetB(b);
    RValue v;
    RValue_InitReal(&v, GetI(b));
    l->SetBeginScript(&v);
    RValue_InitReal(&v, GetI(b));
    l->SetEndScript(&v);
    RValue_InitInt32(&v, GetI(b));
    l->SetEffect(&v);
    l->m_shaderID = GetI(b);
    if (room) InsertLayer(room, l);
    // Run-time parts are created only when the layer goes into the room that is running now. For
    // another room the elements stay plain records.
    bool current = room && room == g_CurrentRoom;
    auto add = [&](CLayerElementBase* e) {
        if (!room) return;
        e->m_id = NextElementId();
        AddElementToLayer(room, l, e, false);
        if (current) CreateElementRuntime(room, l, e);
    };
    // Counts come from outside data: a negative or absurd count stops where
    // the rest of the buffer's data cannot hold another record. (A read that
    // does not fit moves nothing, so a loop that only asked for any data
    // left would make elements from the same few bytes without end.)
    auto countOf = [b]() {
        int32_t n = GetI(b);
        return n < 0 ? 0 : n;
    };
    // Smallest size of one saved record, 52, 40 and 52 bytes, as each field takes four bytes.
    // These must follow the field lists in SerialiseLayer, since the loops below stop when less
    // than one record is left.
    constexpr int32_t kBackgroundBytes = 13 * 4, kSpriteBytes = 10 * 4, kTileBytes = 13 * 4;
    // Seven four-byte fields, the mask behind the cells among them, plus the single terminating
    // byte of an empty name make 29 bytes.
    constexpr int32_t kTilemapBytes = 7 * 4 + 1;  // without cells, and the name at its shortest
    int32_t n = countOf();
    for (int32_t i = 0; i < n && b->Remaining() >= kBackgroundBytes; ++i) {
        auto* e = NewBackgroundElement();
        auto* d = new (KN_ALLOC(sizeof(CLayerBackgroundData))) CLayerBackgroundData();
        d->visible = GetB(b);
        d->foreground = GetB(b);
        d->index = GetI(b);
        d->htiled = GetB(b);
        d->vtiled = GetB(b);
        d->xscale = GetF(b);
        d->yscale = GetF(b);
        d->stretch = GetB(b);
        d->blend = uint32_t(GetI(b));
        d->alpha = GetF(b);
        d->imageIndex = GetF(b);
        d->imageSpeed = GetF(b);
        d->speedType = GetI(b);
        e->m_pBackground = d;
        // The name still belongs to the layer, and the element only points at it. The same holds
        // for the tilemaps below.
        e->m_pName = l->m_pName;
        if (room) add(e);
        else FreeElementRecord(e);
    }
    n = countOf();
    for (int32_t i = 0; i < n && b->Remaining() >= kTilemapBytes; ++i) {
        auto* t = NewTilemapElement();
        t->m_backgroundIndex = GetI(b);
        char* tn = b->ReadString();
        KN_FREE(tn);  // tilemaps are named after their layer
        t->m_pName = l->m_pName;
        t->m_x = GetF(b);
        t->m_y = GetF(b);
        t->m_mapWidth = GetI(b);
        t->m_mapHeight = GetI(b);
        t->m_animationFrame = GetF(b);
        int64_t cells = int64_t(t->m_mapWidth > 0 ? t->m_mapWidth : 0) * (t->m_mapHeight > 0 ? t->m_mapHeight : 0);
        // Comparing against the remaining bytes divided by four avoids multiplying a size that
        // comes from the data. A map of 100 by 100 with 400 bytes left asks for 10000 cells where
        // at most 100 can follow, so it becomes empty and no large block is allocated.
        if (cells > int64_t(b->Remaining()) / 4) {  // more cells than data: an empty map
            t->m_mapWidth = t->m_mapHeight = 0;
            cells = 0;
        }
        if (cells) {
            t->m_pTiles = static_cast<uint32_t*>(KN_CALLOC(size_t(cells) * 4));
            t->m_ownsTiles = true;
            for (int64_t c = 0; c < cells; ++c) t->m_pTiles[c] = GetU(b);
        }
        t->m_tiledataMask = GetU(b);
        if (room) add(t);
        else FreeElementRecord(t);
    }
    n = countOf();
    for (int32_t i = 0; i < n && b->Remaining() >= kSpriteBytes; ++i) {
        auto* s = NewSpriteElement();
        s->m_spriteIndex = GetI(b);
        s->m_imageSpeed = GetF(b);
        s->m_speedType = GetI(b);
        s->m_imageScaleX = GetF(b);
        s->m_imageScaleY = GetF(b);
        s->m_imageAngle = GetF(b);
        s->m_imageBlend = GetU(b);
        s->m_imageAlpha = GetF(b);
        s->m_x = GetF(b);
        s->m_y = GetF(b);
        if (room) add(s);
        else FreeElementRecord(s);
    }
    n = countOf();
    for (int32_t i = 0; i < n && b->Remaining() >= kTileBytes; ++i) {
        auto* t = NewTileElement();
        t->m_visible = GetB(b);
        t->m_index = GetI(b);
        t->m_x = GetF(b);
        t->m_y = GetF(b);
        t->m_w = GetI(b);
        t->m_h = GetI(b);
        t->m_imageScaleX = GetF(b);
        t->m_imageScaleY = GetF(b);
        t->m_reserved = GetF(b);
        t->m_imageBlend = GetU(b);
        t->m_imageAlpha = GetF(b);
        t->m_xo = GetI(b);
        t->m_yo = GetI(b);
        if (room) add(t);
        else FreeElementRecord(t);
    }
    // The elements were already freed one by one in the loops, so only the layer record is left to
    // release.
    if (!room) {
        FreeLayerRecord(l);
        return nullptr;
    }
    return l;
}

}  // namespace CLayerManager

// ---------------------------------------------------------------------------
// Element animation

namespace {
// Without an installed service the count is 0, and Wrap then leaves the frame index as it is.
int32_t FrameCount(int32_t sprite) {
    return g_InstanceServices.spriteFrameCount ? g_InstanceServices.spriteFrameCount(sprite) : 0;
}
// Moves the index by at most one length, not by a full modulo. With 4 frames, 5.5 becomes 1.5 and
// -0.5 becomes 3.5, but 9 only drops to 5 and needs another call. A length of 0 changes nothing.
void Wrap(float* index, int32_t n) {
    if (*index >= float(n)) *index -= float(n);
    else if (*index < 0) *index += float(n);
}
}  // namespace

// Advances the layers by one step: first the scroll offset of each layer, then the frame positions
// of its elements. It does nothing while no room layers are in use.
void CRoom::AnimateLayerElements() {
    if (!g_RoomLayersInUse) return;
    for (CLayer* l = layersFirst; l; l = l->m_flink) {
        // A rate of 0 stands for unknown. The branches below that divide by it test for that
        // first, so time-based animation pauses instead of dividing by zero.
        double fps = g_LayerServices.fps ? g_LayerServices.fps() : 0;
        // The speeds are added once per call whatever the frame rate, so they count in units per
        // step, not per second.
        l->m_xoffset += l->m_hspeed;
        l->m_yoffset += l->m_vspeed;
        // Instance elements only end the walk (at a deactivated one): a
        // layer of nothing else has nothing to advance, and its instances
        // are not visited.
        if (l->m_otherElementCount == 0) continue;
        for (CLayerElementBase* e = l->m_elementsFirst; e; e = e->m_flink) {
            if (e->m_type == LAYER_ELEMENT_BACKGROUND) {
                CLayerBackgroundData* d = static_cast<CLayerBackgroundElement*>(e)->m_pBackground;
                if (!d) continue;
                // With speed type 1 the speed is in frames per step; otherwise it is in frames per
                // second and is spread over the rate. A speed of 15 at 60 steps per second adds
                // 0.25 each step.
                if (d->speedType == 1) d->imageIndex += d->imageSpeed;
                else if (fps != 0) d->imageIndex += float(d->imageSpeed / fps);
                Wrap(&d->imageIndex, FrameCount(d->index));
            } else if (e->m_type == LAYER_ELEMENT_INSTANCE) {
                CInstance* i = static_cast<CLayerInstanceElement*>(e)->m_pInstance;
                if (i && (i->m_Instflags & INSTFLAG_DEACTIVATED)) break;
            } else if (e->m_type == LAYER_ELEMENT_SPRITE) {
                auto* s = static_cast<CLayerSpriteElement*>(e);
                CSprite* sp = Sprite_Data(s->m_spriteIndex);
                if (!sp) {
                    // A sprite that does not exist has no frames. The length of 0 leaves the index
                    // unchanged, and the walk goes on.
                    Wrap(&s->m_imageIndex, 0);
                    continue;
                }
                // Sprites made from a sequence step along it (frame from its
                // frames track, message keys passed); others by frames.
                if (sp->HasSequence() && g_LayerServices.spriteSequenceStep &&
                    g_LayerServices.spriteSequenceStep(s, fps))
                    continue;
                // The sprite's own speed is per step for type 1 and per second otherwise, and the
                // element's speed multiplies it. A sprite speed of 30 at 60 steps per second with
                // an element speed of 1 adds 0.5 frames. The test for 0 covers both types, so
                // neither advances while the rate is unknown.
                if (fps != 0)
                    s->m_imageIndex += float(sp->m_playbackSpeed / (sp->m_speedType == 1 ? 1.0 : fps) * s->m_imageSpeed);
                Wrap(&s->m_imageIndex, FrameCount(s->m_spriteIndex));
            } else if (e->m_type == LAYER_ELEMENT_TILEMAP) {
                auto* t = static_cast<CLayerTilemapElement*>(e);
                CBackground* bg = Background_Data(t->m_backgroundIndex);
                // Each of these values is a divisor below or the range of fmod. A zero would put
                // an infinity or NaN into the animation frame, and it would stay there on later
                // steps.
                if (!bg || bg->m_frameLength <= 0 || bg->m_framesPerTile <= 0 || fps == 0) continue;
                // The frame length is in microseconds, so a million divided by it gives tile
                // frames per second. A length of 100000 means 10 frames per second, or about 0.167
                // of a frame per step at 60 steps per second.
                t->m_animationFrame += float(1000000.0 / double(bg->m_frameLength) / fps);
                // The remainder keeps the fraction, so no time is lost at the wrap: with 4 frames,
                // 4.1 continues at 0.1. Unlike Wrap, this also folds a step longer than the whole
                // animation.
                t->m_animationFrame = std::fmod(t->m_animationFrame, float(bg->m_framesPerTile));
            }
        }
    }
}

// Moves each background by its speed once per call, independent of the frame rate. Empty slots are
// skipped, and the position is not wrapped here, so it keeps growing while the speed is not zero.
void CRoom::ScrollBackgrounds() {
    for (RoomBackground* b : backgrounds) {
        if (!b) continue;
        b->x += b->hspeed;
        b->y += b->vspeed;
    }
}
