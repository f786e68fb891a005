// Written games that play sequences on a room layer, run in process on an
// injected clock: broadcast messages and moments with the head position at
// which each fires, a looping sequence that wraps within one update, the
// head's advance by speed and speed type, and evaluation of parameter tracks
// into the element's nodes (position under the element's transform, gain
// inherited down the tree, a nested sequence's head).
#include <gtest/gtest.h>

#include <algorithm>

#include "../run/RunLoopHarness.h"
#include "GameWriter_Sequences.h"
#include "data/DS_AsyncMap.h"
#include "core/Error_Raise.h"
#include "room/Room_Layers.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Play.h"
#include "sequence/Sequence_Services.h"
#include "run/Run_Loop.h"

namespace {

// Logs "msg <message> <element_id> head <head>" from the broadcast's map.
void B_SeqMessage(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    std::string line = "msg";
    int32_t find;
    if (g_SequenceEventData >= 0 && Builtin_Find("ds_map_find_value", &find)) {
        for (const char* key : {"message", "element_id", "event_type"}) {
            RValue args[2], out;
            RValue_InitReal(&args[0], g_SequenceEventData);
            RValue_InitString(&args[1], key);
            Builtin_Call(find, out, nullptr, nullptr, 2, args);
            line += " ";
            line += out.Kind() == VALUE_STRING ? out.pString->Text() : std::to_string(int(out.val));
            RValue_Release(&out);
            RValue_Release(&args[1]);
        }
    }
    if (CSequenceInstance* inst = CSequenceManager::GetInstance(0))
        line += " head " + std::to_string(int(inst->headPosition));
    runh::Log().push_back(line);
}

void B_SeqMoment(RValue& r, CInstance* self, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    auto* inst = reinterpret_cast<CSequenceInstance*>(self);
    const bool isInstance = self && reinterpret_cast<ZQObjectBase*>(self)->m_objectKind == SEQ_KIND_INSTANCE;
    runh::Log().push_back(std::string("moment ") + (isInstance ? "self=instance head " : "other self ") +
                          std::to_string(isInstance ? int(inst->headPosition) : -1));
}

// Logs what a sequence does to the calling instance:
// "head H at X Y vis V seq S own O angle A scale SX SY blend B alpha P".
void B_SeqInst(RValue& r, CInstance* self, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    char line[256];
    CSequenceInstance* inst = CSequenceManager::GetInstance(0);
    std::snprintf(line, sizeof line, "head %g at %g %g vis %d seq %d own %d angle %g scale %g %g blend %06x alpha %g",
                  inst ? double(inst->headPosition) : -1.0, double(self->i_x), double(self->i_y),
                  int((self->m_Instflags & INSTFLAG_VISIBLE) != 0), int((self->m_Instflags & INSTFLAG_IN_SEQUENCE) != 0),
                  int(inst && self->sequenceInstance == inst), double(self->i_imageangle), double(self->i_imagescalex),
                  double(self->i_imagescaley), unsigned(self->i_imageblend), double(self->i_imagealpha));
    runh::Log().push_back(line);
}

class SequenceGame : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            Builtin_Register("test_seq_message", B_SeqMessage, 0, 0);
            Builtin_Register("test_seq_moment", B_SeqMoment, 0, 0);
            Builtin_Register("test_seq_inst", B_SeqInst, 0, 0);
        }
        // The two rows of the runner's families these games use (the
        // harness loads without laying the families down).
        int32_t f;
        if (!Builtin_Find("method", &f)) {
            static const BuiltinRow rows[] = {{"method", 2}, {"ds_map_find_value", 2}};
            Builtin_RegisterRows(rows);
        }
        savedLayers = g_LayerServices;
        savedHooks = g_SequenceStepHooks;
        Sequence_InstallServices();
        Sequence_Shutdown();
    }
    void TearDown() override {
        RunLoopTest::TearDown();
        Sequence_Shutdown();
        g_LayerServices = savedLayers;
        g_SequenceStepHooks = savedHooks;
    }
    void StartSeq(const std::string& manifest, const std::string& source) {
        kngw::SequenceProject seqs;
        std::string rest, err;
        ASSERT_TRUE(kngw::ParseSequenceManifest(manifest, &seqs, &rest, &err)) << err;
        std::vector<uint8_t> img = WriteWithRooms(rest, source);
        ASSERT_TRUE(kngw::AppendSequenceChunks(seqs, &img, &err)) << err;
        ASSERT_TRUE(Load(img)) << out.text;
        ASSERT_TRUE(Script_Prepare());
        Game_Prepare();
        ASSERT_TRUE(Sequence_Prepare());
        Run_Start();
    }
    CSequenceInstance* Inst() { return CSequenceManager::GetInstance(0); }
    LayerServices savedLayers;
    SequenceStepHooks savedHooks;
};

std::string Call(const std::string& unit, const std::string& builtin) {
    return ".code " + unit + "\n    call.i " + builtin + " 0\n    popz.v\n.end\n";
}
std::string MomentScript() {
    return ".code knl_Script_scr_moment args=0 script\n    call.i test_seq_moment 0\n    popz.v\n    push.d 0\n    ret.v\n.end\n";
}

// One game frame moves the head one frame; keys at 10 and 20 (two texts
// at 20) and a moment at 30: each broadcast reaches the object with its own
// map, in order, in the update whose step passed the key.
TEST_F(SequenceGame, MessagesAndMomentsFireWhereTheHeadPassesThem) {
    StartSeq(R"(
game Seq
source game.asm
rooms 0
sequence walk length 40 speed 1 speedtype 1
  message 10 ten
  message 20 twentyA
  message 20 twentyB
  moment 30 knl_Script_scr_moment
end
object listener
  event 7 76 on_msg
end
room r0
  layer inst 0 instances
  layer things 10 assets
  seqelement el 0 0 0
  instance listener 0 0
end
)",
             Call("on_msg", "test_seq_message") + MomentScript());
    ASSERT_TRUE(Inst());
    runh::Log().clear();
    Frames(35);
    ASSERT_EQ(runh::Log().size(), 4u) << Joined();
    const std::string first = runh::Log()[0];
    EXPECT_EQ(first.substr(0, 8), "msg ten ");
    EXPECT_NE(first.find("sequence event head 11"), std::string::npos) << first;
    EXPECT_EQ(runh::Log()[1].substr(0, 12), "msg twentyA ");
    EXPECT_EQ(runh::Log()[2].substr(0, 12), "msg twentyB ");
    EXPECT_NE(runh::Log()[2].find("head 21"), std::string::npos);
    EXPECT_EQ(runh::Log()[3], "moment self=instance head 31");
}

// A loop of length 10 whose head wraps within one update reports the keys
// from the old head to the end first, then those from the start.
TEST_F(SequenceGame, WrappingLoopReportsEndThenStart) {
    StartSeq(R"(
game Seq
source game.asm
rooms 0
sequence loop length 10 speed 4 speedtype 1 loop 1
  message 0 start
  message 9 nine
end
object listener
  event 7 76 on_msg
end
room r0
  layer inst 0 instances
  layer things 10 assets
  seqelement el 0 0 0
  instance listener 0 0
end
)",
             Call("on_msg", "test_seq_message"));
    ASSERT_TRUE(Inst());
    Frames(2);  // head 0 -> 4 -> 8 (the key at 0 is passed on the first step)
    runh::Log().clear();
    Frames(1);  // 8 -> 12 wraps to 2: nine, then start
    ASSERT_EQ(runh::Log().size(), 2u) << Joined();
    EXPECT_EQ(runh::Log()[0].substr(0, 9), "msg nine ");
    EXPECT_EQ(runh::Log()[1].substr(0, 10), "msg start ");
    EXPECT_FLOAT_EQ(Inst()->headPosition, 2);
    EXPECT_TRUE(Inst()->wrapped);
    Frames(1);
    EXPECT_FALSE(Inst()->wrapped);
}

// Speed 30 frames per second at 60 game frames per second: half a frame per
// update; the one-shot sequence finishes at its end and stops there.
TEST_F(SequenceGame, HeadAdvancesBySpeedAndFinishes) {
    StartSeq(R"(
game Seq
rooms 0
speed 60
sequence s length 2 speed 30 speedtype 0
end
room r0
  speed 60
  layer things 0 assets
  seqelement el 0 0 0
end
)",
             "");
    ASSERT_TRUE(Inst());
    Frames(1);
    EXPECT_FLOAT_EQ(Inst()->headPosition, 0.5f);
    Frames(3);
    EXPECT_FLOAT_EQ(Inst()->headPosition, 2);
    EXPECT_TRUE(Inst()->finished);
    Frames(2);
    EXPECT_FLOAT_EQ(Inst()->headPosition, 2);
}

// Parameter tracks evaluated into nodes: a graphic track at position (8, 8)
// with gain 0.8 under a group with gain 0.5, in a sequence whose origin is
// (8, 8), played by an element at (100, 50) on a layer offset by (10, 0)
// with scale 2: the node lands at (110 + 0, 50) and its gain is 0.4; a
// nested sequence's head follows the outer head inside its keyframe.
TEST_F(SequenceGame, ParametersTransformsAndNesting) {
    StartSeq(R"(
game Seq
rooms 0
sequence main length 60 speed 1 speedtype 1 origin 8 8
  track GroupTrack group
    track RealTrack gain subtype 5
      key 0 60 0 0.5
    endtrack
    track GraphicTrack pic
      track RealTrack pos subtype 14
        key 0 60 0 8
        key 0 60 1 8
      endtrack
      track RealTrack gain subtype 5
        key 0 60 0 0.8
      endtrack
      key 0 60 0 -1
    endtrack
  endtrack
  track SequenceTrack nest
    key 10 20 0 1
  endtrack
end
sequence inner length 40 speed 1 speedtype 1
  track GroupTrack g
  endtrack
end
room r0
  layer things 0 assets offset 10 0
  seqelement el 0 100 50
end
)",
             "");
    ASSERT_TRUE(Inst());
    CLayerElementBase* e = nullptr;
    for (CLayer* l = g_CurrentRoom->layersFirst; l && !e; l = l->m_flink)
        for (CLayerElementBase* x = l->m_elementsFirst; x; x = x->m_flink)
            if (x->m_type == LAYER_ELEMENT_SEQUENCE) e = x;
    ASSERT_TRUE(e);
    auto* el = static_cast<CLayerSequenceElement*>(e);
    el->m_imageScaleX = el->m_imageScaleY = 2;
    Frames(15);  // head 15
    ASSERT_FLOAT_EQ(Inst()->headPosition, 15);
    TrackEvalNode* nest = Inst()->evalRoot;  // tracks: nest (read last) first, then group
    ASSERT_TRUE(nest && nest->track && nest->track->type == TRACK_SEQUENCE);
    ASSERT_TRUE(nest->sequence);
    ASSERT_TRUE(nest->firstChild);
    EXPECT_FLOAT_EQ(nest->firstChild->lastEvalTime, 5);  // nested head 5 at outer 15
    TrackEvalNode* group = nest->next;
    ASSERT_TRUE(group && group->track->type == TRACK_GROUP);
    TrackEvalNode* pic = group->firstChild;
    ASSERT_TRUE(pic && pic->track->type == TRACK_GRAPHIC);
    EXPECT_FLOAT_EQ(group->gain, 0.5f);
    EXPECT_FLOAT_EQ(pic->gain, 0.4f);
    // (0, 0) of the graphic node: its position (8, 8) in sequence space,
    // origin (8, 8) taken off, scale 2, element (100, 50) + layer (10, 0).
    EXPECT_FLOAT_EQ(pic->world.m[12], 110);
    EXPECT_FLOAT_EQ(pic->world.m[13], 50);
}

}  // namespace

namespace {

std::vector<std::string>& Raised() {
    static std::vector<std::string> v;
    return v;
}

// Calls a builtin by name with numbers and texts ("s:" prefix) as arguments.
RValue CallB(const char* name, std::vector<std::string> a) {
    int32_t f;
    RValue r;
    RValue_InitUndefined(&r);
    if (!Builtin_Find(name, &f)) {
        ADD_FAILURE() << name << " is not registered";
        return r;
    }
    std::vector<RValue> args(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].rfind("s:", 0) == 0) RValue_InitString(&args[i], a[i].c_str() + 2);
        else RValue_InitReal(&args[i], std::stod(a[i]));
    }
    Builtin_Call(f, r, nullptr, nullptr, int32_t(args.size()), args.data());
    for (RValue& v : args) RValue_Release(&v);
    return r;
}
double CallN(const char* name, std::vector<std::string> a) {
    RValue r = CallB(name, std::move(a));
    const double v = r.Kind() == VALUE_REAL || r.Kind() == VALUE_BOOL ? r.val : -999;
    RValue_Release(&r);
    return v;
}

class SequenceBuiltins : public SequenceGame {
protected:
    void SetUp() override {
        SequenceGame::SetUp();
        int32_t f;
        if (!Builtin_Find("layer_sequence_create", &f)) {
            static const BuiltinRow rows[] = {
                {"layer_sequence_create", 4}, {"layer_sequence_destroy", 1}, {"layer_sequence_exists", 2},
                {"layer_sequence_x", 2}, {"layer_sequence_headpos", 2}, {"layer_sequence_headdir", 2},
                {"layer_sequence_play", 1}, {"layer_sequence_get_headpos", 1}, {"layer_sequence_get_headdir", 1},
                {"layer_sequence_is_finished", 1}, {"layer_sequence_get_x", 1}, {"sequence_instance_exists", 1},
                {"layer_sequence_get_length", 1}, {"layer_sprite_create", 4}};
            Builtin_RegisterRows(rows);
        }
        savedHandler = Error_GetReportHandler();
        Error_SetReportHandler([](const char* m) { Raised().push_back(m); });
        Raised().clear();
    }
    void TearDown() override {
        Error_SetReportHandler(savedHandler);
        SequenceGame::TearDown();
    }
    ErrorReportHandler savedHandler = nullptr;
};

const char* kTwoLayers = R"(
game Seq
rooms 0
sequence walk length 30 speed 1 speedtype 1
end
room r0
  layer things 10 assets
  layer other 20 assets
  seqelement el 0 0 0
end
)";

TEST_F(SequenceBuiltins, CreateByLayerNameThenErrorsInOrder) {
    StartSeq(kTwoLayers, "");
    const double id = CallN("layer_sequence_create", {"s:THINGS", "100", "50", "s:walk"});
    ASSERT_GE(id, 0);
    EXPECT_EQ(CallN("layer_sequence_get_x", {std::to_string(id)}), 100);
    EXPECT_EQ(CallN("sequence_instance_exists", {"0"}), 1);
    EXPECT_EQ(CallN("sequence_instance_exists", {"1"}), 0);
    EXPECT_EQ(CallN("layer_sequence_exists", {"s:things", std::to_string(id)}), 1);
    EXPECT_EQ(CallN("layer_sequence_exists", {"s:other", std::to_string(id)}), 0);
    EXPECT_EQ(CallN("layer_sequence_get_length", {std::to_string(id)}), 30);
    // The instance exists at once: its head answers.
    EXPECT_EQ(CallN("layer_sequence_get_headpos", {std::to_string(id)}), 0);
    CallN("layer_sequence_create", {"s:nowhere", "0", "0", "s:nothing"});
    CallN("layer_sequence_create", {"s:things", "0", "0", "s:nothing"});
    ASSERT_EQ(Raised().size(), 2u);
    EXPECT_EQ(Raised()[0], "layer_sequence_create() - could not find specified layer in current room");
    EXPECT_EQ(Raised()[1], "layer_sequence_create() - couldn't find specified sequence\n");
    CallN("layer_sequence_get_x", {});
    ASSERT_EQ(Raised().size(), 3u);
    EXPECT_EQ(Raised()[2], "layer_sequence_get_x() - wrong number of arguments");
    // A sprite element's id given to layer_sequence_destroy removes it.
    const double sprite = CallN("layer_sprite_create", {"s:other", "0", "0", "0"});
    ASSERT_GE(sprite, 0);
    CallN("layer_sequence_destroy", {std::to_string(sprite)});
    EXPECT_EQ(CLayerManager::GetElementFromID(g_CurrentRoom, int32_t(sprite), nullptr), nullptr);
}

TEST_F(SequenceBuiltins, HeadposClampsAndPlayRestarts) {
    StartSeq(kTwoLayers, "");
    const std::string el = std::to_string(Inst()->elementID);
    CallN("layer_sequence_headpos", {el, "99"});
    EXPECT_EQ(CallN("layer_sequence_get_headpos", {el}), 30);
    CallN("layer_sequence_headpos", {el, "-4"});
    EXPECT_EQ(CallN("layer_sequence_get_headpos", {el}), 0);
    CLayerElementBase* e = CLayerManager::GetElementFromID(g_CurrentRoom, Inst()->elementID, nullptr);
    auto* se = static_cast<CLayerSequenceElement*>(e);
    se->m_updateWord = 0;
    CallN("layer_sequence_headpos", {el, "0"});  // the same place again: no change bit
    EXPECT_EQ(se->m_updateWord, 0u);
    CallN("layer_sequence_headdir", {el, "0"});
    EXPECT_EQ(CallN("layer_sequence_get_headdir", {el}), 1);
    EXPECT_EQ(CallN("layer_sequence_get_headdir", {"123456"}), 1);  // unknown element
    Frames(35);
    EXPECT_EQ(CallN("layer_sequence_is_finished", {el}), 1);
    CallN("layer_sequence_play", {el});
    EXPECT_EQ(CallN("layer_sequence_get_headpos", {el}), 0);
    EXPECT_EQ(CallN("layer_sequence_is_finished", {el}), 0);
    CallN("layer_sequence_headdir", {el, "-1"});
    Frames(2);
    Inst()->finished = true;
    CallN("layer_sequence_play", {el});
    EXPECT_EQ(CallN("layer_sequence_get_headpos", {el}), 29);
}

}  // namespace

namespace {

// An instance track whose key (frames 0-12) names object 0, with a position
// track from (10, 20) at frame 0 to (110, 70) at frame 10: the sequence
// makes the instance at its first update and places it on the line between
// the keys in every step; past the key the instance is hidden; when the
// one-shot sequence finishes it lets the instance go; when the element
// goes, the instance it made goes too.
const char* kWalker = R"(
game Seq
source game.asm
rooms 0
sequence walk length 16 speed 1 speedtype 1
  track InstanceTrack walker
    track RealTrack pos subtype 14
      key 0 1 0 10
      key 0 1 1 20
      key 10 1 0 110
      key 10 1 1 70
    endtrack
    key 0 12 0 0
  endtrack
end
object walker
  event 3 0 on_step
end
room r0
  layer things 10 assets
  seqelement el 0 0 0
end
)";

CLayerSequenceElement* FirstSequenceElement() {
    if (!g_CurrentRoom) return nullptr;
    for (CLayer* l = g_CurrentRoom->layersFirst; l; l = l->m_flink)
        for (CLayerElementBase* x = l->m_elementsFirst; x; x = x->m_flink)
            if (x->m_type == LAYER_ELEMENT_SEQUENCE) return static_cast<CLayerSequenceElement*>(x);
    return nullptr;
}

int32_t BoundId(CSequenceInstance* inst) {
    return inst && inst->instanceKeys.size() == 1 ? inst->instanceKeys.begin()->second.instanceID : -1;
}

TEST_F(SequenceBuiltins, InstanceTrackMakesPlacesHidesAndReleasesItsInstance) {
    StartSeq(kWalker, Call("on_step", "test_seq_inst"));
    ASSERT_TRUE(Inst());
    runh::Log().clear();
    Frames(17);
    std::vector<std::string> want;
    auto line = [](int head, double x, double y, int vis, int seq, int own) {
        char b[160];
        std::snprintf(b, sizeof b, "head %d at %g %g vis %d seq %d own %d angle 0 scale 1 1 blend ffffff alpha 1", head,
                      x, y, vis, seq, own);
        return std::string(b);
    };
    for (int h = 1; h <= 10; ++h) want.push_back(line(h, 10 + 10 * h, 20 + 5 * h, 1, 1, 1));
    want.push_back(line(11, 110, 70, 1, 1, 1));
    for (int h = 12; h <= 15; ++h) want.push_back(line(h, 110, 70, 0, 1, 1));  // past the key: hidden
    want.push_back(line(16, 110, 70, 0, 0, 0));                                // finished: let go
    want.push_back(line(16, 110, 70, 0, 0, 0));
    EXPECT_EQ(Joined(), [&] {
        std::string s;
        for (auto& w : want) s += w + "\n";
        return s;
    }());
    const int32_t id = BoundId(Inst());
    ASSERT_GE(id, 0);
    CInstance* walker = InstanceMap_Find(id);
    ASSERT_TRUE(walker);
    EXPECT_TRUE(walker->m_Instflags & INSTFLAG_SEQUENCE_TRACK);
    // Playing again takes the instance back; removing the element destroys it.
    CLayerSequenceElement* el = FirstSequenceElement();
    ASSERT_TRUE(el);
    CallN("layer_sequence_play", {std::to_string(el->m_id)});
    CallN("layer_sequence_headpos", {std::to_string(el->m_id), "5"});
    runh::Log().clear();
    Frames(1);
    ASSERT_EQ(runh::Log().size(), 1u);
    EXPECT_EQ(runh::Log()[0], line(6, 70, 50, 1, 1, 1));
    CallN("layer_sequence_destroy", {std::to_string(el->m_id)});
    Frames(1);
    CInstance* gone = InstanceMap_Find(id);
    EXPECT_TRUE(!gone || (gone->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)));
}

// What reaches a placed instance besides its position, at head 1 of an
// element at (100, 50): angle and scale only from their tracks (the
// instance keeps its own position unless a track, a script move of the
// element or a layer offset applies); the colour under the element's blend
// and alpha.
TEST_F(SequenceBuiltins, InstanceTrackAppliesOnlyWhatIsEvaluatedOrMoved) {
    struct Case {
        const char* name;
        const char* tracks;   // parameter tracks under the instance track
        const char* layer;    // extra words of the layer line
        const char* move;     // builtin moving the element, or ""
        uint32_t blend;       // element blend
        float alpha;          // element alpha
        const char* want;
    };
    const Case cases[] = {
        {"rotation and scale", "    track RealTrack rot subtype 8\n      key 0 1 0 30\n    endtrack\n"
                               "    track RealTrack sc subtype 15\n      key 0 1 0 2\n      key 0 1 1 3\n    endtrack\n",
         "", "", 0xffffffffu, 1, "at 0 0 vis 1 seq 1 own 1 angle 30 scale 2 3 blend ffffff alpha 1"},
        {"element moved by script", "", "", "layer_sequence_x", 0xffffffffu, 1,
         "at 70 50 vis 1 seq 1 own 1 angle 0 scale 1 1 blend ffffff alpha 1"},
        {"layer offset", "", " offset 10 5", "", 0xffffffffu, 1,
         "at 110 55 vis 1 seq 1 own 1 angle 0 scale 1 1 blend ffffff alpha 1"},
        // Multiply (r 0, g 1, b 1, a 128/255) under a blend of red and green
        // at alpha 0.5: only green survives.
        {"colour", "    track ColourTrack tint subtype 10\n      key 0 1 0 0x80FFFF00\n    endtrack\n", "", "",
         0x0000ffffu, 0.5f, "at 0 0 vis 1 seq 1 own 1 angle 0 scale 1 1 blend 00ff00 alpha 0.25098"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string manifest = std::string("game Seq\nsource game.asm\nrooms 0\nsequence s length 30 speed 1 speedtype 1\n"
                                                 "  track InstanceTrack placed\n") +
                                     c.tracks + "    key 0 30 0 0\n  endtrack\nend\n"
                                                "object placed\n  event 3 0 on_step\nend\nroom r0\n  layer things 10 assets" +
                                     c.layer + "\n  seqelement el 0 100 50\nend\n";
        StartSeq(manifest, Call("on_step", "test_seq_inst"));
        CLayerSequenceElement* el = FirstSequenceElement();
        ASSERT_TRUE(el);
        el->m_imageBlend = c.blend;
        el->m_imageAlpha = c.alpha;
        if (*c.move) CallN(c.move, {std::to_string(el->m_id), "70"});
        runh::Log().clear();
        Frames(1);
        ASSERT_EQ(runh::Log().size(), 1u) << Joined();
        EXPECT_EQ(runh::Log()[0], std::string("head 1 ") + c.want);
    }
}

// One sequence nested twice (two sequence tracks naming it): its instance
// key is reached by two paths and gets two instances, each placed by its
// own copy (the nested copies sit at x 10 and x 40).
TEST_F(SequenceBuiltins, InstanceKeyOfASequenceNestedTwiceGetsTwoInstances) {
    StartSeq(R"(
game Seq
rooms 0
sequence outer length 30 speed 1 speedtype 1
  track SequenceTrack left
    track RealTrack pos subtype 14
      key 0 30 0 10
    endtrack
    key 0 30 0 1
  endtrack
  track SequenceTrack right
    track RealTrack pos subtype 14
      key 0 30 0 40
    endtrack
    key 0 30 0 1
  endtrack
end
sequence inner length 30 speed 1 speedtype 1
  track InstanceTrack placed
    track RealTrack pos subtype 14
      key 0 30 1 7
    endtrack
    key 0 30 0 0
  endtrack
end
object placed
end
room r0
  layer things 10 assets
  seqelement el 0 0 0
end
)",
             "");
    ASSERT_TRUE(Inst());
    Frames(2);
    ASSERT_EQ(Inst()->instanceKeys.size(), 2u);
    std::vector<std::pair<float, float>> at;
    for (auto& e : Inst()->instanceKeys) {
        CInstance* i = InstanceMap_Find(e.second.instanceID);
        ASSERT_TRUE(i);
        EXPECT_TRUE(i->m_Instflags & INSTFLAG_IN_SEQUENCE);
        at.push_back({i->i_x, i->i_y});
    }
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at, (std::vector<std::pair<float, float>>{{10, 7}, {40, 7}}));
}

}  // namespace
