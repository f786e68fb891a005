// Sequences, tracks, keys and curves as scripts see them: struct properties
// read and written by bytecode, the sequence and curve builtins, their
// messages, and the refusals that keep the model sound (cycles, keys of
// another type) and the edits that evaluation must see.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "vm/Struct_Construct.h"
#include "data/DS_Manager.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Services.h"
#include "sequence/Sequence_Structs.h"

namespace {

// t_instance(seq): a sequence instance playing that sequence.
void T_Instance(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    CSequenceInstance* inst = CSequenceManager::CreateInstance();
    auto* s = args[0].Kind() == VALUE_OBJECT ? static_cast<CSequence*>(args[0].pObj) : nullptr;
    inst->sequenceIndex = s ? s->index : -1;
    RValue_InitObject(&r, inst);
}
// t_node(track or undefined): a fresh evaluation node of that track.
TrackEvalNode* s_lastNode = nullptr;
void T_Node(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* n = new TrackEvalNode();
    s_lastNode = n;
    if (args[0].Kind() == VALUE_OBJECT) n->track = static_cast<CSequenceBaseTrack*>(args[0].pObj);
    RValue_InitObject(&r, n);
}
// t_eval_real(track, time, length): channel 0 of a real track at that time.
void T_EvalReal(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    auto* t = static_cast<CSequenceRealTrack*>(args[0].pObj);
    float v = -999;
    t->Evaluate(0, &v, float(args[1].val), float(args[2].val));
    RValue_InitReal(&r, v);
}
// t_from_file(seq or curve): marks the object as read from the game file.
void T_FromFile(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    ZQObjectBase* o = args[0].pObj;
    if (o->m_objectKind == SEQ_KIND_SEQUENCE) static_cast<CSequence*>(o)->fromGameData = true;
    else static_cast<CAnimCurve*>(o)->fromGameData = true;
    RValue_InitUndefined(&r);
}

// t_keep(x): x kept in s_kept, for the C++ side of a test to reach.
std::vector<ZQObjectBase*> s_kept;
void T_Keep(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    s_kept.push_back(args[0].Kind() == VALUE_OBJECT ? args[0].pObj : nullptr);
    RValue_InitUndefined(&r);
}

class SequenceStructs : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        Builtin_Register("t_instance", T_Instance, 1, 0);
        Builtin_Register("t_node", T_Node, 1, 0);
        Builtin_Register("t_eval_real", T_EvalReal, 3, 0);
        Builtin_Register("t_from_file", T_FromFile, 1, 0);
        Builtin_Register("t_keep", T_Keep, 1, 0);
        s_kept.clear();
    }
    void TearDown() override {
        Sequence_Shutdown();
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    // Three named graphic tracks a, b, c in g.a, g.b, g.c and a sequence g.s.
    std::string Abc() {
        return "g.s = sequence_create(); g.a = sequence_track_new(1); g.a.name = 'a'; g.b = sequence_track_new(1);"
               "g.b.name = 'b'; g.c = sequence_track_new(1); g.c.name = 'c';";
    }
    static std::string Names(const std::string& list) {
        std::string out;
        for (int i = 0; i < 3; i++)
            out += "print(sequence_track_get_name(" + list + "[" + std::to_string(i) + "]));";
        return out;
    }
};

struct Row {
    const char* name;
    int argc;
};
const Row kRows[] = {
    {"sequence_length", 2}, {"sequence_fps", 2}, {"sequence_loopmode", 2}, {"sequence_name", 2},
    {"sequence_get_length", 1}, {"sequence_get_fps", 1}, {"sequence_get_loopmode", 1}, {"sequence_get_name", 1},
    {"sequence_get_tracks", 1}, {"sequence_track_get_name", 1}, {"sequence_track_get_type", 1},
    {"sequence_track_get_animcurves", 1}, {"sequence_track_get_numkeyframes", 1},
    {"sequence_track_get_keyframe", 2}, {"sequence_track_get_tracks", 1}, {"animcurve_get", 1},
    {"animcurve_get_channel", 2}, {"animcurve_get_channel_index", 2}, {"animcurve_channel_evaluate", 2},
    {"sequence_create", 0}, {"sequence_destroy", 1}, {"sequence_get", 1}, {"sequence_exists", 1},
    {"animcurve_create", 0}, {"animcurve_destroy", 1}, {"animcurve_exists", 1}, {"animcurve_channel_new", 0},
    {"animcurve_point_new", 0}, {"sequence_keyframe_new", 1}, {"sequence_keyframedata_new", 1},
    {"sequence_track_new", 1}, {"sequence_get_objects", 1}, {"sequence_instance_override_object", 3},
};

TEST_F(SequenceStructs, TheBuiltinsFollowAssetGetIdsInOrderWithTheirCounts) {
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 33u);
    int32_t prev = -1;
    ASSERT_TRUE(Builtin_Find("asset_get_ids", &prev));
    for (const Row& r : kRows) {
        int32_t index = -1;
        ASSERT_TRUE(Builtin_Find(r.name, &index)) << r.name << " has no handler";
        EXPECT_EQ(Builtin_GetArgCount(index), r.argc) << r.name;
        EXPECT_EQ(index, prev + 1) << r.name;
        prev = index;
    }
}

// The description of an accessor's plain read as a field of the record
// (what the interpreter loads without calling anything) for one property.
uint32_t DescribedField(ZQObjectBase* obj, const char* name) {
    RValue* cell = obj && obj->m_prototype ? obj->m_prototype->FindMember(name) : nullptr;
    if (!cell || !RValue_IsPropertyAccessor(cell)) return 0;
    const ZQObjectBase* prop = cell->pObj;
    if (!prop->m_slots || prop->m_slotCount < kPropertySlots) return 0;
    return prop->m_slots[kPropertyPlainReadSlot].flags;
}

// Every number property of the sequence model whose plain read is a field
// load reads, through the interpreter, what its getter gives, as a real; a
// read the description must not stand for (a kind test that looks further,
// a text, a computed value) keeps its getter's answer. Each described field
// gets a value no other field holds first, so a wrong offset shows.
TEST_F(SequenceStructs, DescribedFieldsReadWhatTheirGettersGive) {
    ASSERT_EQ(Run("g.s = sequence_create(); t_keep(g.s); g.i = t_instance(g.s); t_keep(g.i);"
                  "g.t = sequence_track_new(1); t_keep(g.t); g.r = sequence_track_new(3); t_keep(g.r);"
                  "g.k = sequence_keyframe_new(1); t_keep(g.k); g.d = sequence_keyframedata_new(1); t_keep(g.d);"
                  "g.e = sequence_keyframedata_new(3); t_keep(g.e); g.h = animcurve_channel_new(); t_keep(g.h);"
                  "g.q = animcurve_point_new(); t_keep(g.q); g.n = t_node(undefined); t_keep(g.n)"),
              "");
    const char* const kVars[] = {"s", "i", "t", "r", "k", "d", "e", "h", "q", "n"};
    ASSERT_EQ(s_kept.size(), 10u);
    struct Case {
        int obj;  // index in kVars
        const char* name;
        bool described;
    } cases[] = {
        {0, "loopmode", true}, {0, "playbackSpeed", true}, {0, "playbackSpeedType", true}, {0, "length", true},
        {0, "xorigin", true}, {0, "yorigin", true}, {0, "volume", true}, {1, "headPosition", true},
        {1, "headDirection", true}, {1, "speedScale", true}, {1, "volume", true}, {1, "paused", true},
        {1, "finished", true}, {2, "type", true}, {2, "subType", true}, {3, "type", true}, {4, "frame", true},
        {4, "length", true}, {4, "stretch", true}, {4, "disabled", true}, {7, "type", true},
        {7, "iterations", true}, {8, "posx", true}, {8, "value", true}, {9, "posx", true}, {9, "posy", true},
        {9, "rotation", true}, {9, "scalex", true}, {9, "scaley", true}, {9, "xorigin", true},
        {9, "yorigin", true}, {9, "gain", true}, {9, "pitch", true}, {9, "falloff", true},
        {9, "imageindex", true}, {9, "imagespeed", true},
        // A parameter track's and a key class's kind test reads the object
        // further; texts and computed values have no plain read at all.
        {3, "interpolation", false}, {5, "spriteIndex", false}, {6, "value", false}, {0, "name", false},
        {2, "name", false}, {9, "spriteIndex", false}, {9, "instanceID", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        ZQObjectBase* obj = s_kept[size_t(c.obj)];
        const std::string v = std::string("g.") + kVars[c.obj] + "." + c.name;
        const uint32_t field = DescribedField(obj, c.name);
        EXPECT_EQ(field != 0, c.described) << v;
        // A described field takes a value of its own for the reads (the
        // record's bytes as they were come back after).
        unsigned char saved[8];
        char* at = reinterpret_cast<char*>(obj) + (field & 0xffff);
        const uint32_t type = (field >> 16) & 15;
        if (field) {
            std::memcpy(saved, at, sizeof saved);
            const float f = 0.5f + float(n);
            const double d = 0.25 + n;
            const int32_t i = 1000 + n;
            switch (type) {
            case PLAIN_FIELD_FLOAT: std::memcpy(at, &f, sizeof f); break;
            case PLAIN_FIELD_DOUBLE: std::memcpy(at, &d, sizeof d); break;
            case PLAIN_FIELD_INT32:
            case PLAIN_FIELD_UINT32: std::memcpy(at, &i, sizeof i); break;
            case PLAIN_FIELD_BOOL: *reinterpret_cast<bool*>(at) = !*reinterpret_cast<bool*>(at); break;
            default: ADD_FAILURE() << v << " has a field type the table does not write: " << type;
            }
        }
        // The first read fills the interpreter's prototype cache, the second
        // is answered through it; the by-name read takes the getter.
        const std::string out = Run("print(" + v + "); print(" + v + "); print(typeof(" + v +
                                    ")); print(variable_struct_get(g." + kVars[c.obj] + ", '" + c.name + "'))");
        if (field) std::memcpy(at, saved, sizeof saved);
        const size_t bar = out.find('|');
        ASSERT_NE(bar, std::string::npos) << v << " gave " << out;
        const std::string first = out.substr(0, bar);
        const std::string type_ = c.obj == 0 && std::strcmp(c.name, "name") == 0 ? "string"
                                  : c.obj == 2 && std::strcmp(c.name, "name") == 0 ? "string"
                                                                                    : "number";
        EXPECT_EQ(out, first + "|" + first + "|" + type_ + "|" + first + "|") << v;
        if (field && type == PLAIN_FIELD_FLOAT) {
            EXPECT_EQ(first, std::to_string(n) + ".50") << v;
        }
        if (field && (type == PLAIN_FIELD_INT32 || type == PLAIN_FIELD_UINT32)) {
            EXPECT_EQ(first, std::to_string(1000 + n)) << v;
        }
    }
}

// A struct that is not a node but reads through the node's prototype (an
// object of another kind, as a script could hold where it expects a node):
// the getter's answer, through the plain member read and a local's fused
// reads alike, beside the node's own value.
TEST_F(SequenceStructs, DescribedFieldsOfObjectsOfAnotherKindGoToTheGetter) {
    ASSERT_EQ(Run("g.n = t_node(undefined); t_keep(g.n); g.n.posx = 7; g.z = test_struct(); t_keep(g.z)"), "");
    ASSERT_EQ(s_kept.size(), 2u);
    ASSERT_NE(DescribedField(s_kept[0], "posx"), 0u);
    ZQObjectBase* z = s_kept[1];
    z->m_prototype = s_kept[0]->m_prototype;
    GC_WriteBarrier(z, z->m_prototype);
    const std::string getter = Run("print(variable_struct_get(g.z, 'posx'))");
    EXPECT_EQ(Run("print(g.n.posx); print(g.z.posx); print(g.n.posx); print(g.z.posx)"),
              "7|" + getter + "7|" + getter);
    // The same reads through a local, the fused way (read then kept, read
    // then dropped), each twice so the second goes through the cache.
    const std::string read = "    push.v local.c\n    push.v stack.posx\n    pop.v.v local.v\n"
                             "    push.v local.v\n    call.i $PRINT 1\n    popz.v\n"
                             "    push.v local.c\n    push.v stack.posx\n    popz.v\n";
    const std::string plain = getter.substr(0, getter.size() - 1);  // the print here writes no bar
    EXPECT_EQ(RunAsm("    push.v global.n\n    pop.v.v local.c\n" + read + read +
                     "    push.v global.z\n    pop.v.v local.c\n" + read + read),
              "77" + plain + plain);
}

// Two classes with a described member of one name (a curve point's and a
// node's "posx"), read in turn through a local many times, the fused way
// and by the plain member read: each read gives its own object's value
// while the interpreter's cache holds both.
TEST_F(SequenceStructs, AMemberOfOneNameOnTwoClassesReadInTurn) {
    ASSERT_EQ(Run("g.p = animcurve_point_new(); g.p.posx = 3; g.n = t_node(undefined); g.n.posx = 7"), "");
    const std::string read = "    push.v local.c\n    push.v stack.posx\n    pop.v.v local.v\n"
                             "    push.v local.v\n    call.i $PRINT 1\n    popz.v\n"
                             "    push.v local.c\n    push.v stack.posx\n    call.i $PRINT 1\n    popz.v\n";
    std::string body;
    for (int i = 0; i < 3; ++i)
        body += "    push.v global.p\n    pop.v.v local.c\n" + read + "    push.v global.n\n    pop.v.v local.c\n" + read;
    EXPECT_EQ(RunAsm(body), "337733773377");
    EXPECT_EQ(Run("print(g.p.posx); print(g.n.posx); print(g.p.posx); print(g.n.posx)"), "3|7|3|7|");
}

TEST_F(SequenceStructs, PlainStructsShareOnePrototypeWithToStringOnly) {
    RValue a, b;
    Struct_InitPlain(&a);
    Struct_InitPlain(&b);
    ASSERT_NE(a.pObj->m_prototype, nullptr);
    EXPECT_EQ(a.pObj->m_prototype, b.pObj->m_prototype);
    EXPECT_STREQ(a.pObj->m_className, "Object");
    EXPECT_STREQ(a.pObj->m_prototype->m_className, "___struct___");
    EXPECT_EQ(a.pObj->m_prototype->PropertyCount(), 1);
    EXPECT_TRUE(a.pObj->m_prototype->HasMember("toString"));
    // A keyframe store keeps its kind and answers its keys through its member.
    EXPECT_EQ(Run("g.t = sequence_track_new(1); g.k = sequence_keyframe_new(1); g.k.frame = 4;"
                  "g.t.keyframes = [g.k]; print(g.t.keyframes[0].frame)"),
              "4|");
    RValue_Release(&a);
    RValue_Release(&b);
}

// A sequence's top-level list is built by pushing to the front; a track's
// children keep array order; repeated or cyclic entries are refused.
TEST_F(SequenceStructs, TrackListsKeepTheirOrderAndRefuseCycles) {
    EXPECT_EQ(Run(Abc() + "g.s.tracks = [g.a, g.b, g.c];" + Names("g.s.tracks")), "c|b|a|");
    EXPECT_EQ(Run(Abc() + "g.s.tracks = [g.a, g.b, g.c]; g.s.tracks = g.s.tracks;" + Names("g.s.tracks")), "a|b|c|");
    EXPECT_EQ(Run(Abc() + "g.a.tracks = [g.b, g.c]; print(sequence_track_get_name(g.a.tracks[0]));"
                          "print(sequence_track_get_name(g.a.tracks[1])); print(g.b.tracks);"),
              "b|c|[  ]|");
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"g.s.tracks = [g.a, g.b, g.a]", "Entry 2 in array passed to tracks property is already in the array"},
        {"g.a.tracks = [g.b, g.b]", "Entry 1 in array passed to tracks property is already in the array"},
        {"g.a.tracks = [g.a]", "Entry 0 in array passed to tracks property is the track itself or one of its parents"},
        {"g.a.tracks = [g.b]; g.b.tracks = [g.c, g.a]",
         "Entry 1 in array passed to tracks property is the track itself or one of its parents"},
        {"g.s.tracks = [g.a, 5]", "Entry 1 in array passed to tracks property is not a track"},
        {"g.s.tracks[0] = g.a", "Can't currently set an individual element of the tracks property"},
        {"print(g.s.tracks[0])", "trying to access index 0 from an array with 0 elements"},
        {"print(g.a.name[0])", "trying to index a property which is not an array"},
        {"g.s.length[1] = 4", "trying to index a property which is not an array"},
        {"g.a.type = 4", "Unable to set property"},
    };
    for (const Case& c : cases) {
        const std::string out = Run(Abc() + c.code);
        EXPECT_NE(out.find(std::string("E:") + c.error), std::string::npos) << c.code << " gave " << out;
    }
    // A refused write leaves the list as it was.
    EXPECT_EQ(Run(Abc() + "g.a.tracks = [g.b]; print(sequence_track_get_name(g.a.tracks[0]));"
                          "g.a.tracks = [g.c, g.a]"),
              "b|E:Entry 1 in array passed to tracks property is the track itself or one of its parents");
}

TEST_F(SequenceStructs, ScalarPropertiesCheckAndClamp) {
    EXPECT_EQ(Run("g.s = sequence_create(); g.s.loopmode = 2; g.s.loopmode = 3; print(g.s.loopmode);"
                  "g.s.loopmode = 2.7; print(g.s.loopmode); g.s.length = -3; print(g.s.length);"
                  "g.s.volume = -0.5; print(g.s.volume); g.s.playbackSpeed = -30; print(g.s.playbackSpeed)"),
              "Trying to set loopmode property of sequence to out-of-bounds value 3.000000\n2|2|0|0|-30|");
    EXPECT_EQ(Run("g.s = sequence_create(); g.s.length = 60; g.i = t_instance(g.s); g.i.headPosition = -5;"
                  "print(g.i.headPosition); g.i.headPosition = 1000; print(g.i.headPosition);"
                  "g.i.headDirection = 0; print(g.i.headDirection); g.i.headDirection = -0.25;"
                  "print(g.i.headDirection); print(g.i.paused); print(g.i.async_load)"),
              "0|60|1|-1|0|-1|");
    CSequenceInstance* inst = CSequenceManager::GetInstance(0);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->lastHeadPosition, 60);
    // The track name sets the parameter number, whatever the letter case.
    EXPECT_EQ(Run("g.t = sequence_track_new(3); g.t.name = 'POSITION'; print(g.t.subType); g.t.name = 'image_angle';"
                  "print(g.t.subType); g.t.name = 'nothing'; print(g.t.subType); g.t.interpolation = 2;"
                  "g.t.visible = false; g.t.visible = false; print(g.t.visible); g.t.visible = true; print(g.t.visible)"),
              "14|8|0|Trying to set interpolation property of track to out-of-bounds value 2.000000\n0|1|");
}

TEST_F(SequenceStructs, KeyDataColoursChannelsAndTypes) {
    // Colour words pack red low; a script sees [alpha, red, green, blue].
    EXPECT_EQ(Run("g.t = sequence_track_new(4); g.k = sequence_keyframe_new(4); g.d = sequence_keyframedata_new(4);"
                  "g.d.color = [1, 0.5, 0, 0.25]; g.k.channels = [g.d]; g.t.keyframes = [g.k];"
                  "g.m = sequence_track_get_keyframe(g.t, 0); print(ds_map_find_value(g.m, 'value'));"
                  "g.d.colour = [2, 0, 0, 0]; g.m = sequence_track_get_keyframe(g.t, 0);"
                  "print(ds_map_find_value(g.m, 'value')); print(g.d.curve)"),
              std::to_string(0xFF3F007Fu) + "|" + std::to_string(0xFE000000u) + "|-1|");
    // Channels read sorted by their current numbers; a repeated channel keeps the last.
    EXPECT_EQ(Run("g.k = sequence_keyframe_new(1); g.x = sequence_keyframedata_new(1); g.x.channel = 2;"
                  "g.y = sequence_keyframedata_new(1); g.y.channel = 0; g.z = sequence_keyframedata_new(1);"
                  "g.z.channel = 1; g.x.spriteIndex = 22; g.k.channels = [g.x, g.y, g.z];"
                  "print(g.k.channels[0].channel); g.y.channel = 3; print(g.k.channels[2].spriteIndex);"
                  "g.k.channels = [g.x, g.x]; print(array_length(g.k.channels)); g.k.channels = [];"
                  "print(array_length(g.k.channels))"),
              "0|-1|1|0|");
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        // Keys of another type never reach a store or keyframe of this one.
        {"g.t = sequence_track_new(1); g.t.keyframes = [sequence_keyframe_new(1), sequence_keyframe_new(2)]",
         "Entry 1 in array passed to keyframes property is a keyframe of another type"},
        {"g.k = sequence_keyframe_new(1); g.k.channels = [sequence_keyframedata_new(2)]",
         "Entry 0 in array passed to channels property is key data of another type"},
        {"g.k = sequence_keyframe_new(1); g.k.channels = [g.k]",
         "Entry 0 in array passed to channels property is not an keyframe channel"},
        {"g.t = sequence_track_new(1); g.t.keyframes = [3]",
         "Invalid value found in keyframe array passed to keyframes property"},
        {"g.t = sequence_track_new(11); g.t.keyframes = []", "Track data is corrupted"},
        {"g.d = sequence_keyframedata_new(4); g.d.colour = [1, 0, 0]", "Invalid array passed to color property"},
        {"g.d = sequence_keyframedata_new(4); print(g.d.colour[4])",
         "trying to access index 4 from an array with 4 elements"},
        {"g.d = sequence_keyframedata_new(3); g.d.curve = animcurve_channel_new()",
         "Invalid curve passed to curve property of keyframe channel"},
        {"g.d = sequence_keyframedata_new(7); g.d.sequence = -1",
         "Invalid sequence passed to sequence property of keyframe channel"},
        // A sequence key may not play a sequence that holds it, directly or
        // through the sequences its other keys play.
        {"g.s = sequence_create(); g.t = sequence_track_new(7); g.s.tracks = [g.t]; g.k = sequence_keyframe_new(7);"
         "g.d = sequence_keyframedata_new(7); g.k.channels = [g.d]; g.t.keyframes = [g.k]; g.d.sequence = g.s",
         "Sequence passed to sequence property of keyframe channel contains that keyframe channel"},
        {"g.s = sequence_create(); g.t = sequence_track_new(7); g.s.tracks = [g.t]; g.k = sequence_keyframe_new(7);"
         "g.d = sequence_keyframedata_new(7); g.k.channels = [g.d]; g.t.keyframes = [g.k];"
         "g.r = sequence_create(); g.u = sequence_track_new(7); g.r.tracks = [g.u]; g.j = sequence_keyframe_new(7);"
         "g.e = sequence_keyframedata_new(7); g.j.channels = [g.e]; g.u.keyframes = [g.j]; g.e.sequence = g.s;"
         "g.d.sequence = g.r",
         "Sequence passed to sequence property of keyframe channel contains that keyframe channel"},
        {"g.d = sequence_keyframedata_new(15); g.d.events = ['a', 3]",
         "Entry 1 in array passed to events property is not a string"},
        {"sequence_track_new(12)", "Unsupported track type"},
        {"sequence_keyframe_new(8)", "Unsupported keyframe type"},
        {"sequence_keyframedata_new(8)", "Unsupported keyframe type"},
    };
    for (const Case& c : cases) {
        const std::string out = Run(c.code);
        EXPECT_NE(out.find(std::string("E:") + c.error), std::string::npos) << c.code << " gave " << out;
    }
    EXPECT_EQ(Run("g.t = sequence_track_new(1); print(g.t.keyframes); g.t.keyframes = 5; g.t.keyframes = undefined;"
                  "print(sequence_track_get_numkeyframes(g.t)); g.g = sequence_track_new(11); print(g.g.keyframes)"),
              "[  ]|0|-1|");
    EXPECT_EQ(Run("g.d = sequence_keyframedata_new(17); g.d.alignmentH = 2; g.d.alignmentV = 1;"
                  "print(g.d.alignmentV); print(g.d.alignmentH); g.e = sequence_keyframedata_new(15);"
                  "g.e.events = ['a', 'b']; print(g.e.events[1]); g.a2 = sequence_keyframedata_new(2); print(g.a2.playbackMode);"
                  "g.s = sequence_create(); g.q = sequence_keyframedata_new(7); g.q.sequence = g.s;"
                  "print(sequence_exists(g.q.sequence))"),
              "1|2|b|0|1|");
}

// The keyframe maps of sequence_track_get_keyframe, per track type.
TEST_F(SequenceStructs, KeyframeMapsHoldTheirTypesEntries) {
    const std::string audio =
        "g.t = sequence_track_new(2); g.k = sequence_keyframe_new(2); g.d = sequence_keyframedata_new(2);"
        "g.d.soundIndex = 4; g.k.channels = [g.d]; g.k.frame = 3; g.t.keyframes = [g.k];"
        "g.m = sequence_track_get_keyframe(g.t, 0);";
    EXPECT_EQ(Run(audio + "print(ds_map_size(g.m)); print(ds_map_find_value(g.m, 'key'));"
                          "print(ds_map_find_value(g.m, 'sound_index')); print(ds_map_find_value(g.m, 'emitter_index'));"
                          "print(ds_map_find_value(g.m, 'mode'))"),
              "7|3|4|-1|0|");
    EXPECT_EQ(Run("g.t = sequence_track_new(7); g.k = sequence_keyframe_new(7); g.t.keyframes = [g.k];"
                  "print(ds_map_size(sequence_track_get_keyframe(g.t, 0)));"
                  "g.k.channels = [sequence_keyframedata_new(7)]; print(ds_map_size(sequence_track_get_keyframe(g.t, 0)));"
                  "g.f = sequence_track_new(13); g.f.keyframes = [sequence_keyframe_new(13)];"
                  "print(sequence_track_get_keyframe(g.f, 0)); print(sequence_track_get_keyframe(g.t, 1))"),
              "4|5|-1|-1|");
    // The objects instance tracks name, each once.
    EXPECT_EQ(Run("g.s = sequence_create(); g.t = sequence_track_new(14); g.g = sequence_track_new(11);"
                  "g.g.tracks = [g.t]; g.s.tracks = [g.g];"
                  "g.a = sequence_keyframe_new(14); g.x = sequence_keyframedata_new(14); g.x.objectIndex = 3;"
                  "g.a.channels = [g.x]; g.b = sequence_keyframe_new(14); g.b.frame = 5;"
                  "g.y = sequence_keyframedata_new(14); g.y.objectIndex = 3; g.b.channels = [g.y];"
                  "g.t.keyframes = [g.a, g.b]; print(array_length(sequence_get_objects(g.s)))"),
              "1|");
    // A nested sequence's instance tracks count too, after the outer ones; a
    // key without an object names none.
    EXPECT_EQ(Run("g.n = sequence_create(); g.nt = sequence_track_new(14); g.n.tracks = [g.nt];"
                  "g.nk = sequence_keyframe_new(14); g.nd = sequence_keyframedata_new(14); g.nd.objectIndex = 2;"
                  "g.ne = sequence_keyframedata_new(14); g.ne.channel = 1; g.nk.channels = [g.nd, g.ne]; g.nt.keyframes = [g.nk];"
                  "g.s = sequence_create(); g.t = sequence_track_new(14); g.q = sequence_track_new(7);"
                  "g.s.tracks = [g.q, g.t];"
                  "g.a = sequence_keyframe_new(14); g.x = sequence_keyframedata_new(14); g.x.objectIndex = 1;"
                  "g.a.channels = [g.x]; g.t.keyframes = [g.a];"
                  "g.b = sequence_keyframe_new(7); g.y = sequence_keyframedata_new(7); g.y.sequence = g.n;"
                  "g.b.channels = [g.y]; g.q.keyframes = [g.b];"
                  "g.o = sequence_get_objects(g.s); print(array_length(g.o)); print(real(array_get(g.o, 0))); print(real(array_get(g.o, 1)))"),
              "2|1|2|");
}

TEST_F(SequenceStructs, SequenceAndCurveTablesAndTheirRefusals) {
    EXPECT_EQ(Run("g.s = sequence_create(); sequence_length(g.s, 2.9); print(sequence_get_length(g.s));"
                  "sequence_length(g.s, -3); print(sequence_get_length(g.s)); sequence_fps(g.s, -5);"
                  "print(sequence_get_fps(g.s)); sequence_loopmode(g.s, 7); print(g.s.loopmode);"
                  "print(sequence_get_name(g.s)); sequence_name(g.s, 'walk'); print(sequence_get_name('walk'));"
                  "print(sequence_get_name('nothing')); print(sequence_length(sequence_track_new(1), 5));"
                  "print(sequence_exists(g.s)); sequence_destroy(g.s); print(sequence_exists(g.s))"),
              "2|0|0|7||walk|-1|-1|1|0|");
    EXPECT_EQ(Run("g.c = animcurve_create(); print(animcurve_exists(g.c)); g.c.name = 'c';"
                  "g.h = animcurve_channel_new(); g.h.name = 'x'; g.c.channels = [animcurve_channel_new(), g.h];"
                  "print(animcurve_get_channel_index(g.c, 'x')); print(animcurve_get_channel(g.c, 'y'));"
                  "g.hh = animcurve_get_channel(g.c, 1); print(g.hh.name); animcurve_destroy(g.c);"
                  "print(animcurve_exists(g.c))"),
              "1|1|-1|x|0|");
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"g.s = sequence_create(); t_from_file(g.s); sequence_destroy(g.s)",
         "sequence_destroy() - can't delete a sequence created in the IDE"},
        {"g.c = animcurve_create(); t_from_file(g.c); animcurve_destroy(g.c)",
         "animcurve_destroy() - can't delete a curve created in the IDE"},
        {"g.c = animcurve_create(); g.c.channels = [animcurve_channel_new()]; animcurve_get_channel(g.c, 5)",
         "animcurve_get_channel() - specified channel index out of range"},
        {"animcurve_get_channel(sequence_create(), 0)",
         "animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)"},
        {"animcurve_channel_evaluate(animcurve_create(), 0.5)",
         "animcurvechannel_evaluate() - first parameter is not valid animation curve channel"},
        {"sequence_get(sequence_track_new(1))", "sequence_get() - specified sequence not valid"},
        {"sequence_instance_override_object(3, 0, 0)",
         "sequence_instance_override_object() - specified sequence instance is not valid"},
        {"animcurve_get_channel_index(animcurve_create(), 3)",
         "animcurve_get_channel_index() - channel name should be a string"},
        {"g.c = animcurve_create(); print(g.c.channels[5])", "Trying to access entry 5 in an array with 0 elements"},
        {"g.h = animcurve_channel_new(); g.h.points = [animcurve_point_new(), 3]",
         "Entry 1 in array passed to points property is not a point"},
        {"g.h = animcurve_channel_new(); g.h.points[0] = animcurve_point_new()",
         "Can't currently set an individual element of the points property"},
    };
    for (const Case& c : cases) {
        const std::string out = Run(c.code);
        EXPECT_NE(out.find(std::string("E:") + c.error), std::string::npos) << c.code << " gave " << out;
    }
}

// Curves built by scripts evaluate as their points say, and an edited point
// is seen by the next evaluation.
TEST_F(SequenceStructs, ScriptCurvesEvaluateAndSeeEdits) {
    const std::string line =
        "g.h = animcurve_channel_new(); g.p = animcurve_point_new(); g.q = animcurve_point_new(); g.q.posx = 1;"
        "g.q.value = 10; g.h.points = [g.p, g.q];";
    EXPECT_EQ(Run(line + "print(animcurve_channel_evaluate(g.h, 0.5)); g.q.value = 20;"
                         "print(animcurve_channel_evaluate(g.h, 0.5)); g.p.posx = '0.5'; print(g.p.posx);"
                         "g.h.points = [g.q]; print(animcurve_channel_evaluate(g.h, 0.1)); g.h.points = [];"
                         "print(animcurve_channel_evaluate(g.h, 0.1))"),
              "5|10|0.50|20|0|");
    // A Catmull-Rom channel through (0,0), (0.5,10), (1,0) peaks at its middle point.
    EXPECT_EQ(Run(line + "g.m = animcurve_point_new(); g.m.posx = 0.5; g.m.value = 10; g.q.value = 0;"
                         "g.h.points = [g.p, g.m, g.q]; g.h.type = 1; print(animcurve_channel_evaluate(g.h, 0.5));"
                         "g.h.type = 7; print(animcurve_channel_evaluate(g.h, 0.25))"),
              "10|5|");
}

// A real track's baked channel follows script edits of its key and keyframe.
TEST_F(SequenceStructs, EditedKeysRebakeTheChannel) {
    const std::string build =
        "g.t = sequence_track_new(3); g.t.interpolation = 1; g.a = sequence_keyframe_new(3);"
        "g.x = sequence_keyframedata_new(3); g.x.channel = 0; g.x.value = 2; g.a.channels = [g.x]; g.b = sequence_keyframe_new(3);"
        "g.b.frame = 10; g.y = sequence_keyframedata_new(3); g.y.channel = 0; g.y.value = 12; g.b.channels = [g.y];"
        "g.t.keyframes = [g.a, g.b]; print(t_eval_real(g.t, 5, 20));";
    EXPECT_EQ(Run(build + "g.y.value = 22; print(t_eval_real(g.t, 5, 20)); g.b.frame = 20;"
                          "print(t_eval_real(g.t, 5, 20))"),
              "7|12|7|");
}

TEST_F(SequenceStructs, EvaluationNodesRebuildTheirMatrixAndColours) {
    EXPECT_EQ(Run("g.n = t_node(undefined); print(g.n.matrix[0]); g.n.posx = 0; print(g.n.matrix[0]);"
                  "g.n.colormultiply = 1090453504; print(g.n.colormultiply[1]); print(g.n.colormultiply[2]);"
                  "g.n.colourmultiply[2] = 0.5; print(g.n.colormultiply[2]); print(g.n.spriteIndex);"
                  "print(g.n.instanceID); print(g.n.thickness); g.n.frameSizeX = 4; print(g.n.frameSizeX);"
                  "print(g.n.parent); print(array_length(g.n.activeTracks))"),
              "0|1|1|0|0.50|-1|-4|0|-1|-1|0|");
    TrackEvalNode* node = nullptr;
    // Rotation 90 about origin (8, 0) placed at (100, 50): the hand-built product.
    EXPECT_EQ(Run("g.n = t_node(undefined); g.n.xorigin = 8; g.n.posx = 100; g.n.posy = 50; g.n.rotation = 90;"
                  "g.n.matrix[16] = 1"),
              "E:Trying to access index 16 from an array with 16 elements");
    node = s_lastNode;
    ASSERT_NE(node, nullptr);
    Matrix44 o, r, t, a, expect;
    Matrix_Identity(&o);
    o.m[12] = -8;
    Matrix_BuildRotationZ(&r, 90);
    Matrix_Identity(&t);
    t.m[12] = 100;
    t.m[13] = 50;
    Matrix_Multiply(&a, &o, &r);
    Matrix_Multiply(&expect, &a, &t);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(node->matrix.m[i], expect.m[i], 1e-5) << i;
    EXPECT_NE(node->evaluatedMask & (uint64_t(1) << 8), 0u);
    EXPECT_EQ(node->paramFlags & 1, 1);
    // Text colours only on text nodes, red and blue swapped from 0xAARRGGBB.
    EXPECT_EQ(Run("g.n = t_node(sequence_track_new(17)); g.n.coreColour = [1, 1, 0, 0]; print(g.n.coreColour[1]);"
                  "g.n.glowColour = 2130706687; print(g.n.glowColour[3]); print(g.n.glowColour[1]);"
                  "g.m = t_node(sequence_track_new(1)); g.m.coreColour = [1, 1, 1, 1]; print(g.m.coreColour[1])"),
              "1|1|0|0|");
}

}  // namespace
