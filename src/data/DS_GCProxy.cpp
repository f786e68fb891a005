// DS_GCProxy: the collector's view of the data structures. Structures live
// outside the collector, but their values may hold arrays and structs that
// only it owns; one proxy object in the root set marks every such value of
// every live structure, and each store of one passes the write barrier
// against the proxy so young collections see it too.
#include <mutex>

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "data/DS_Grid.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "data/DS_Priority.h"
#include "data/DS_Stack.h"

namespace {
class DS_GCProxy : public ZQObjectBase {
public:
    DS_GCProxy() : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET) {
        Object_Register(this, OBJECT_KIND_CONTAINER);
    }
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override {
        if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
        DS_VisitValues([](const RValue* v, void* self) { GC_MarkValue(v, static_cast<DS_GCProxy*>(self)); }, this);
        return true;
    }
    // Lives as long as the runner: the root set never lets it go.
    void Release(bool) override {}
    void ReleaseDeferred(bool, GCDeferral*) override {}
};

DS_GCProxy* g_Proxy = nullptr;

bool Collectable(const RValue* v) {
    const uint32_t k = v->Kind();
    return (k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR) && v->ptr;
}
}  // namespace

void DS_NoteStored(const RValue* v) {
    if (!Collectable(v)) return;
    if (!g_Proxy) {
        g_Proxy = new DS_GCProxy();
        GC_AddRoot(g_Proxy);
    }
    if (v->Kind() == VALUE_ARRAY) GC_WriteBarrier(g_Proxy, v->pArray->holder);
    else GC_WriteBarrier(g_Proxy, v->pObj);
}

void DS_NoteStoredArgs(const RValue* args, int32_t first, int32_t argc) {
    for (int32_t i = first; i < argc; ++i) DS_NoteStored(&args[i]);
}

void DS_VisitValues(void (*fn)(const RValue* v, void* ctx), void* ctx) {
    DSLockGuard lock;
    auto each = [](int32_t type, auto visit) {
        DSTable& t = DS_Table(type);
        for (int32_t i = 0; i < t.count; ++i)
            if (void* p = t.At(i)) visit(p);
    };
    each(kDSMap, [&](void* p) {
        auto* m = static_cast<CDS_Map*>(p);
        for (CDS_Map::Node* n = m->First(); n; n = m->Next(n)) {
            fn(&n->key, ctx);
            fn(&n->value, ctx);
        }
    });
    each(kDSList, [&](void* p) {
        auto* l = static_cast<CDS_List*>(p);
        for (int32_t i = 0; i < l->Size(); ++i) fn(l->Get(i), ctx);
    });
    each(kDSStack, [&](void* p) {
        auto* s = static_cast<CDS_Stack*>(p);
        for (int32_t i = 0; i < s->Size(); ++i) fn(&s->Values()[i], ctx);
    });
    each(kDSQueue, [&](void* p) {
        auto* q = static_cast<CDS_Queue*>(p);
        for (int32_t i = q->HeadIndex(); i < q->EndIndex(); ++i) fn(&q->Values()[i], ctx);
    });
    each(kDSGrid, [&](void* p) {
        for (const RValue& c : static_cast<CDS_Grid*>(p)->Cells()) fn(&c, ctx);
    });
    each(kDSPriority, [&](void* p) {
        auto* q = static_cast<CDS_Priority*>(p);
        for (int32_t i = 0; i < q->Size(); ++i) {
            fn(&q->ValueAt(i), ctx);
            fn(&q->PriorityAt(i), ctx);
        }
    });
}
