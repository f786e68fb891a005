// Rollback states of a written game: managed instances with shared and
// self-containing arrays, structs, bound methods and references are saved,
// loaded back and saved again byte for byte; the diff explains a change; a
// small instance record has its fixed layout; loads remove, revive and keep
// instances as the saved frame had them.
#include "RunLoopHarness.h"

#include <cstring>

#include "builtins/Function_Instance.h"
#include "game/Run_Functions.h"
#include "core/ScriptArray.h"
#include "vm/Code_Variable.h"
#include "rollback/Rollback_Runner.h"
#include "rollback/Rollback_State.h"
#include "room/Room_Layers.h"
#include "rollback/Rollback_StateDiff.h"
#include "run/Run_Builtins.h"

namespace {

const std::string kGame = R"(game G
source game.asm
rooms 0
object obj_a
  managed
  event 1 0 a_destroy
  event 12 0 a_cleanup
end
object obj_u
end
room r0
  instance obj_a 0 0
  instance obj_a 10 20
  instance obj_a 30 40
  instance obj_u 0 0
end
)";

std::string Say(const std::string& name, const std::string& text) { return runh::LogUnit(name, text); }

class RollbackState : public RunLoopTest {
protected:
    std::vector<CInstance*> Managed() { return RollbackState_CollectManaged(); }
    std::vector<uint8_t> Save(std::vector<int32_t>* ids) {
        RollbackWriter w;
        RollbackState_SaveInstances(w, ids);
        return w.Bytes();
    }
    bool LoadBack(const std::vector<uint8_t>& bytes, const std::vector<int32_t>& ids) {
        std::vector<int32_t> table(ids.begin() + 1, ids.end());
        RollbackReader r(bytes.data(), bytes.size());
        return RollbackState_LoadInstances(r, &table);
    }
    std::string Diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        // The diff reads whole records: frame and room ahead of the instances.
        auto whole = [](const std::vector<uint8_t>& s) {
            std::vector<uint8_t> v(12, 0);
            v.insert(v.end(), s.begin(), s.end());
            return v;
        };
        const std::vector<uint8_t> x = whole(a), y = whole(b);
        out.text.clear();
        RollbackStateDiff().Compare(x.data(), x.size(), y.data(), y.size());
        return out.text;
    }
    static void Set(ZQObjectBase* o, const char* name, const RValue& v) { o->AddValue(name, &v, 7); }
    static RValue Real(double d) {
        RValue v;
        RValue_InitReal(&v, d);
        return v;
    }
    static RValue Ref(int32_t type, int32_t index) {
        RValue v;
        RValue_InitRef(&v, type, index);
        return v;
    }
};

TEST_F(RollbackState, SaveLoadSaveIsByteIdenticalAndTheDiffIsSilent) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    std::vector<CInstance*> m = Managed();
    ASSERT_EQ(m.size(), 3u);
    CInstance *a = m[0], *b = m[1], *c = m[2];
    // One array shared by two instances; an array that holds itself.
    RValue shared;
    RValue_InitArray(&shared, Array_Create());
    RValue one = Real(1);
    Array_AppendValue(&shared, &one);
    RValue two;
    RValue_InitString(&two, "two");
    Array_AppendValue(&shared, &two);
    Set(a, "shared", shared);
    Set(b, "shared", shared);
    RValue self;
    RValue_InitArray(&self, Array_Create());
    Array_AppendValue(&self, &self);
    Set(a, "loop", self);
    // A struct with a member and a method bound to the instance.
    RValue st;
    RValue_InitStruct(&st);
    Set(st.pObj, "hp", Real(5));
    Set(b, "st", st);
    int32_t methodFn = -1;
    if (!Builtin_Find("method", &methodFn)) {
        Math_RegisterBuiltins();
        Builtins_ProvideAll();
    }
    ASSERT_TRUE(Builtin_Find("method", &methodFn));
    int32_t absFn = -1;
    ASSERT_TRUE(Builtin_Find("abs", &absFn));
    RValue margs[2], meth;
    RValue_InitObject(&margs[0], b);
    RValue_InitReal(&margs[1], absFn);
    RValue_InitUndefined(&meth);
    g_BuiltinTable.entries[methodFn].handler(meth, nullptr, nullptr, 2, margs);
    ASSERT_EQ(meth.Kind(), VALUE_OBJECT);
    Set(b, "m", meth);
    // References: a live instance, a destroyed one, a list and a sprite.
    Set(a, "live", Ref(REFTYPE_INSTANCE, b->i_id));
    const int32_t deadId = c->i_id;
    Set(a, "dead", Ref(REFTYPE_INSTANCE, deadId));
    Set(a, "list", Ref(REFTYPE_DS_LIST, 3));
    Set(a, "spr", Ref(REFTYPE_SPRITE, 0));
    Instance_Destroy(c, false, true);
    Frames(1);

    std::vector<int32_t> ids;
    const std::vector<uint8_t> first = Save(&ids);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], 2);
    ASSERT_TRUE(LoadBack(first, ids));
    std::vector<int32_t> ids2;
    const std::vector<uint8_t> second = Save(&ids2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(ids, ids2);
    EXPECT_EQ(Diff(first, second), "============= Diff =============\nDiff at byte position " +
                                       std::to_string(first.size() + 12) +
                                       "\n=========== End Diff ===========\n");

    // After the load: the two instances share one new array, the loop holds
    // itself, the dead reference reads undefined, other references kept.
    RValue* sa = a->FindMember("shared");
    RValue* sb = b->FindMember("shared");
    ASSERT_TRUE(sa && sb);
    ASSERT_EQ(sa->Kind(), VALUE_ARRAY);
    EXPECT_EQ(sa->pArray, sb->pArray);
    EXPECT_NE(sa->pArray, shared.pArray);
    RValue* loop = a->FindMember("loop");
    ASSERT_EQ(loop->Kind(), VALUE_ARRAY);
    EXPECT_EQ(loop->pArray->items[0].pArray, loop->pArray);
    EXPECT_EQ(a->FindMember("dead")->Kind(), VALUE_UNDEFINED);
    RValue* live = a->FindMember("live");
    EXPECT_EQ(RValue_RefType(live), REFTYPE_INSTANCE);
    EXPECT_EQ(RValue_RefIndex(live), b->i_id);
    EXPECT_EQ(RValue_RefType(a->FindMember("list")), REFTYPE_DS_LIST);
    EXPECT_EQ(RValue_RefIndex(a->FindMember("list")), 3);
    EXPECT_EQ(RValue_RefType(a->FindMember("spr")), REFTYPE_SPRITE);
    RValue* m2 = b->FindMember("m");
    ASSERT_EQ(m2->Kind(), VALUE_OBJECT);
    EXPECT_NE(m2->pObj, meth.pObj);
    auto* ref = static_cast<CScriptRef*>(m2->pObj);
    EXPECT_EQ(ref->m_boundSelf.pObj, static_cast<ZQObjectBase*>(b));
    EXPECT_EQ(b->FindMember("st")->pObj->FindMember("hp")->val, 5.0);
    RValue_Release(&shared);
    RValue_Release(&two);
    RValue_Release(&self);
    RValue_Release(&st);
    RValue_Release(&meth);
    RValue_Release(&margs[0]);
}

TEST_F(RollbackState, OneChangedVariablePrintsItsDiffLines) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    std::vector<CInstance*> m = Managed();
    ASSERT_EQ(m.size(), 3u);
    RValue st;
    RValue_InitStruct(&st);
    Set(st.pObj, "hp", Real(1));
    Set(m[1], "player", st);
    Set(m[0], "speed", Real(1));
    const std::vector<uint8_t> base = Save(nullptr);
    Set(m[0], "speed", Real(1.0000000001));
    EXPECT_EQ(Diff(base, Save(nullptr)).find("diff in"), std::string::npos);
    Set(m[0], "speed", Real(1.5));
    Set(st.pObj, "hp", Real(2));
    m[2]->i_x = 7;
    const std::string d = Diff(base, Save(nullptr));
    EXPECT_NE(d.find("Instance 0 (obj_a) diff in varMap.speed: 1.000000 1.500000\n"), std::string::npos) << d;
    EXPECT_NE(d.find("Instance 1 (obj_a) diff in varMap.player.varMap.hp: 1.000000 2.000000\n"), std::string::npos)
        << d;
    EXPECT_NE(d.find("Instance 2 (obj_a) diff in i_x: 30.000000 7.000000\n"), std::string::npos) << d;
    RValue_Release(&st);
}

// Field order, the box as left, right, top, bottom, the 52-byte path block
// and the patched member count with names in ascending id order.
TEST_F(RollbackState, SmallInstanceRecordHasItsFixedLayout) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    CInstance* a = Managed()[1];
    a->m_Instflags &= ~(uint32_t)INSTFLAG_BBOX_DIRTY;
    a->i_bbox[0] = 1, a->i_bbox[1] = 2, a->i_bbox[2] = 3, a->i_bbox[3] = 4;
    a->PathTimeline()->i_pathindex = 9;
    Set(a, "zz_second", Real(2));
    Set(a, "aa_first", Real(1));
    std::vector<CInstance*> one{a};
    RollbackSerializer s(one);
    RollbackWriter w;
    s.WriteInstance(w, a);
    auto f32 = [&](size_t at) {
        float f;
        std::memcpy(&f, w.Data() + at, 4);
        return f;
    };
    auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, w.Data() + at, 4);
        return v;
    };
    uint32_t flags;
    std::memcpy(&flags, w.Data() + 0, 4);
    EXPECT_EQ(flags & (INSTFLAG_ON_LAYER | INSTFLAG_IN_TREE), 0u);
    EXPECT_EQ(flags & INSTFLAG_MANAGED, (uint32_t)INSTFLAG_MANAGED);
    EXPECT_EQ(i32(4), a->i_objectindex);
    EXPECT_EQ(f32(60), 10.0f);  // x
    EXPECT_EQ(f32(64), 20.0f);  // y
    EXPECT_EQ(f32(112), 1.0f);  // left
    EXPECT_EQ(f32(116), 3.0f);  // right
    EXPECT_EQ(f32(120), 2.0f);  // top
    EXPECT_EQ(f32(124), 4.0f);  // bottom
    EXPECT_EQ(i32(128), 0);     // persistent
    EXPECT_EQ(i32(180), 1);     // path present
    EXPECT_EQ(i32(184), 9);     // path index
    EXPECT_EQ(f32(184 + 48), 1.0f);  // timeline speed, last of 52 bytes
    const size_t count = 184 + 52 + 2 + 4;
    EXPECT_EQ(i32(count), 2);
    // Names follow by ascending variable id: the first registered first.
    const int idA = VariableNames_FindMember("aa_first"), idZ = VariableNames_FindMember("zz_second");
    const std::string first = idA < idZ ? "aa_first" : "zz_second";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.Data() + count + 4)), first);
}

// An instance reference is its kind word and a 4-byte position among the
// saved instances (its id when there are none); a reference of any other
// family keeps its whole payload, its kind word marked, and reads back as
// it was.
TEST_F(RollbackState, ReferencesTakeFourBytesOtherFamiliesKeepTheirs) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    const std::vector<CInstance*> saved = Managed();
    ASSERT_EQ(saved.size(), 3u);
    const RValue inst = Ref(REFTYPE_INSTANCE, saved[2]->i_id), spr = Ref(REFTYPE_SPRITE, 4);
    struct Case {
        bool withInstances;
        int32_t payload;
    };
    for (const Case c : {Case{true, 2}, Case{false, saved[2]->i_id}}) {
        RollbackSerializer s(c.withInstances ? saved : std::vector<CInstance*>{});
        RollbackWriter w;
        s.WriteValue(w, nullptr, &inst);
        ASSERT_EQ(w.Size(), 8u);
        uint32_t kind;
        int32_t payload;
        std::memcpy(&kind, w.Data(), 4);
        std::memcpy(&payload, w.Data() + 4, 4);
        EXPECT_EQ(kind, (uint32_t)VALUE_REF);
        EXPECT_EQ(payload, c.payload);
        s.WriteValue(w, nullptr, &spr);
        ASSERT_EQ(w.Size(), 8u + 12u);
        std::memcpy(&kind, w.Data() + 8, 4);
        EXPECT_EQ(kind, (uint32_t)VALUE_REF | kRollbackOtherRefBit);
        std::vector<int32_t> ids;
        for (CInstance* i : saved) ids.push_back(i->i_id);
        RollbackDeserializer d(c.withInstances ? ids : std::vector<int32_t>{});
        RollbackReader r(w.Data(), w.Size());
        RValue a, b;
        RValue_InitUndefined(&a);
        RValue_InitUndefined(&b);
        ASSERT_TRUE(d.ReadValue(r, nullptr, nullptr, &a));
        ASSERT_TRUE(d.ReadValue(r, nullptr, nullptr, &b));
        EXPECT_EQ(r.Left(), 0u);
        EXPECT_EQ(a.kind, (uint32_t)VALUE_REF);
        EXPECT_EQ(RValue_RefType(&a), REFTYPE_INSTANCE);
        EXPECT_EQ(RValue_RefIndex(&a), saved[2]->i_id);
        EXPECT_EQ(b.kind, (uint32_t)VALUE_REF);
        EXPECT_EQ(RValue_RefType(&b), REFTYPE_SPRITE);
        EXPECT_EQ(RValue_RefIndex(&b), 4);
    }
}

// A load puts back what the saved frame had: an instance made later goes
// with Clean Up and without Destroy; a pending destruction is revived.
TEST_F(RollbackState, LoadRemovesLaterInstancesAndRevivesPendingOnes) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    std::vector<int32_t> ids;
    const std::vector<uint8_t> saved = Save(&ids);
    std::vector<CInstance*> m = Managed();
    ASSERT_EQ(m.size(), 3u);
    Run_SetDeferDestroy(true);
    Run_SetRollbackFrame(5);
    Instance_Destroy(m[0], true, false);
    EXPECT_TRUE(m[0]->m_Instflags & INSTFLAG_DESTROY_PENDING);
    CInstance* later = g_CurrentRoom->AddInstance(m[0]->i_objectindex, 0, 0);
    ASSERT_TRUE(later->m_Instflags & INSTFLAG_MANAGED);
    runh::Log().clear();
    Run_SetRollbackFrame(0);
    ASSERT_TRUE(LoadBack(saved, ids));
    EXPECT_EQ(Joined(), "cleanup\n");
    EXPECT_TRUE(later->m_Instflags & INSTFLAG_DESTROYED);
    EXPECT_FALSE(m[0]->m_Instflags & INSTFLAG_DESTROY_PENDING);
    Run_SetDeferDestroy(false);
    Frames(1);
    EXPECT_EQ(Managed().size(), 3u);
    EXPECT_EQ(Joined(), "cleanup\n");
}

// Bad records: a failed load removes what it made and answers false; an
// instance position outside the saved ids reads undefined.
TEST_F(RollbackState, BadRecordsFailCleanly) {
    Start(kGame, Say("a_destroy", "destroy") + Say("a_cleanup", "cleanup"));
    std::vector<CInstance*> m = Managed();
    Set(m[0], "r", Ref(REFTYPE_INSTANCE, m[1]->i_id));
    std::vector<int32_t> ids;
    std::vector<uint8_t> saved = Save(&ids);
    // Without an id table every record makes a new instance; a cut record
    // takes them all away again.
    // Errors are collected here instead of ending the calls.
    static std::string errors;
    errors.clear();
    const ErrorReportHandler savedHandler = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) { errors += std::string(m) + "\n"; });
    const size_t before = g_CurrentRoom->activeList.count;
    std::vector<uint8_t> cut(saved.begin(), saved.end() - 3);
    RollbackReader r(cut.data(), cut.size());
    EXPECT_FALSE(RollbackState_LoadInstances(r, nullptr));
    Frames(1);
    EXPECT_EQ((size_t)g_CurrentRoom->activeList.count, before - 3);  // the old managed ones went too
    // A position beyond the saved ids.
    RollbackWriter w;
    w.U32(VALUE_REF);
    w.I32(7);
    RollbackDeserializer d({100001, 100002});
    RollbackReader rr(w.Data(), w.Size());
    RValue v;
    RValue_InitUndefined(&v);
    EXPECT_TRUE(d.ReadValue(rr, nullptr, nullptr, &v));
    EXPECT_EQ(v.Kind(), VALUE_UNDEFINED);
    Error_SetReportHandler(savedHandler);
    EXPECT_NE(errors.find("7 is not in [0, 2]"), std::string::npos) << errors;
}

// Games of managed obj_a instances start with this.
const std::string kManagedA = "game G\nsource game.asm\nrooms 0\nobject obj_a\n  managed\nend\n";

// A state saved through the session listener, freed with it.
struct ListenerState {
    KNSessionListener* l = Rollback_GetListener();
    uint8_t *state = nullptr, *aux = nullptr;
    int len = 0, auxValue = 0;
    bool Save() { return l->SaveState(&state, &len, &aux, &auxValue); }
    ~ListenerState() {
        l->FreeBuffer(state);
        l->FreeBuffer(aux);
    }
};

// A load puts a matched instance back on the layer it was saved on (the
// layers travel in the id table beside the record), also when that layer's
// depth differs; a re-made instance goes onto its saved layer too.
TEST_F(RollbackState, LoadReturnsInstancesToTheirSavedLayers) {
    const std::string game = kManagedA + R"(room r0
  layer A 0 instances
  layer B 100 instances
  instance obj_a 0 0 layer A
  instance obj_a 5 5 layer A
end
)";
    Start(game, Say("unused", "x"));
    CLayer* a = CLayerManager::GetLayerFromName(g_CurrentRoom, "A");
    CLayer* b = CLayerManager::GetLayerFromName(g_CurrentRoom, "B");
    ASSERT_TRUE(a && b);
    std::vector<CInstance*> m = Managed();
    ASSERT_EQ(m.size(), 2u);
    ListenerState saved;
    ASSERT_TRUE(saved.Save());
    EXPECT_EQ(saved.auxValue, 4 * (1 + 2 * 2));
    // The first moves to B; the second is destroyed and so re-made.
    CLayerManager::RemoveInstance(g_CurrentRoom, m[0]);
    CLayerManager::AddInstanceToLayer(g_CurrentRoom, b, m[0]);
    ASSERT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, m[0]->i_id), b->m_id);
    EXPECT_EQ(m[0]->i_depth, 100.0f);
    const int32_t goneId = m[1]->i_id;
    Instance_Destroy(m[1], false, false);
    Frames(1);
    ASSERT_EQ(InstanceMap_Find(goneId), nullptr);
    ASSERT_TRUE(saved.l->LoadState(saved.state, saved.len, saved.aux, saved.auxValue));
    EXPECT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, m[0]->i_id), a->m_id);
    EXPECT_EQ(m[0]->layer, a->m_id);
    EXPECT_EQ(m[0]->i_depth, 0.0f);
    std::vector<CInstance*> now = Managed();
    ASSERT_EQ(now.size(), 2u);
    for (CInstance* i : now) EXPECT_EQ(CLayerManager::GetInstanceLayerID(g_CurrentRoom, i->i_id), a->m_id) << i->i_id;
    // Saving again gives the same bytes.
    ListenerState again;
    ASSERT_TRUE(again.Save());
    ASSERT_EQ(again.len, saved.len);
    EXPECT_EQ(std::memcmp(saved.state, again.state, (size_t)saved.len), 0);
}

// A record without its id table (one that came from elsewhere) switches to
// the saved room and rebuilds every managed instance from the record.
TEST_F(RollbackState, LoadWithoutIdTableSwitchesRoomAndRebuilds) {
    const std::string game = kManagedA + R"(object obj_u
end
room r0
  instance obj_a 0 0
  instance obj_a 10 20
end
room r1
  instance obj_u 0 0
end
)";
    Start(game, Say("unused", "x"));
    std::vector<CInstance*> m = Managed();
    ASSERT_EQ(m.size(), 2u);
    m[0]->i_x = 33;
    m[1]->i_y = 44;
    Set(m[1], "hp", Real(7));
    ListenerState saved;
    ASSERT_TRUE(saved.Save());
    Command_GotoRoom(1);
    Frames(1);
    ASSERT_EQ(g_CurrentRoomIndex, 1);
    EXPECT_TRUE(Managed().empty());
    ASSERT_TRUE(saved.l->LoadState(saved.state, saved.len, nullptr, 0));
    EXPECT_EQ(g_CurrentRoomIndex, 0);
    std::vector<CInstance*> now = Managed();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0]->i_x, 33.0f);
    EXPECT_EQ(now[1]->i_x, 10.0f);
    EXPECT_EQ(now[1]->i_y, 44.0f);
    ASSERT_NE(now[1]->FindMember("hp"), nullptr);
    EXPECT_EQ(now[1]->FindMember("hp")->val, 7.0);
}

}  // namespace
