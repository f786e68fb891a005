// Game files written by the game-file writer, loaded through both passes.
#include <algorithm>
#include <cstring>

#include "../common/FibProgram.h"
#include "RunTestUtil.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "game/Event.h"
#include "game/Option_Main.h"
#include "run/Run_Loop.h"
#include "vm/Code_Disassemble.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"

namespace {

// Script indices follow the order of the units marked script, so fib is script 0 and hello script
// 1. The init unit names global.answer four times and adds 1 only after printing, so the printed
// 6765 and the stored 6766 can be told apart. Each of the last four ev_ units stores its own
// number in self.counter, and kManifest refers to all units by name.
const std::string kSource = std::string(kFibScriptSource) + R"(.code knl_Script_hello script
    push.s "hello"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code knl_GlobalScript_init
    push.i.e 20
    conv.i.v
    call.i fib 1
    pop.v.v global.answer
    push.v global.answer
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i hello 0
    popz.v
    push.v global.answer
    push.i.e 1
    add.i.v
    pop.v.v global.answer
.end
.code ev_create
    push.s "create"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code ev_step
    push.i.e 1
    pop.v.i self.counter
.end
.code ev_draw
    push.i.e 2
    pop.v.i self.counter
.end
.code ev_col
    push.i.e 3
    pop.v.i self.counter
.end
.code ev_col_b1
    push.i.e 4
    pop.v.i self.counter
.end
)";

// Indices follow the order of the lines: obj_grand is object 0, obj_parent 1, obj_child 2, and so
// on to obj_alarm at 8. A dash in place of a unit name gives an event without code. Constants
// whose names begin with @@ set fields of the options instead of becoming ordinary constants.
// Adding, moving or removing an entry changes the indices and counts that the tests below expect.
const char* kManifest = R"(
game Test Game
gameid 4242
window 800 600
speed 30
rooms 0 1
source game.asm
glob knl_GlobalScript_init
object obj_grand
  event 0 0 ev_create
end
object obj_parent
  parent obj_grand
  event 3 0 ev_step
  event 8 0 ev_draw
  depth 7
  solid
end
object obj_child
  parent obj_parent
  event 8 0 ev_draw
  persistent
end
object obj_a
end
object obj_b1
  parent obj_a
end
object obj_b2
  parent obj_a
end
object obj_d
  parent obj_b1
end
object obj_x
  collision obj_a ev_col
  collision obj_b1 ev_col_b1
end
object obj_alarm
  event 2 3 -
end
timeline tl_main
  moment 10 ev_step
  moment 20 ev_draw
  moment 40 ev_col
end
option 0x20000010
windowcolour 0x00FF00
constant @@DrawColour 0xFF0000
constant @@SleepMargin 3
constant @@VersionMajor 2
constant MyConstant some value
tag 0 obj_parent enemy boss
tag 0 obj_child enemy
tag 8 tl_main music
language English GB
text greeting Hello
language English
text greeting Hi
)";

// Fixture for the tests that share kSource and kManifest. Tests with a program of their own use
// GameFileTest directly.
class WrittenGame : public GameFileTest {
protected:
    // ASSERT_TRUE needs a function that returns void, so the result of Load is checked here and
    // not handed back. On failure the loader's captured text is shown, which tells how far it
    // came.
    void LoadDefault() { ASSERT_TRUE(Load(Write(kManifest, {{"game.asm", kSource}}))) << out.text; }
};

TEST_F(WrittenGame, HeaderScriptsAndStringsLoad) {
    LoadDefault();
    const GameHeader& h = g_GameForm.header;
    // The manifest has no version line, so 17 is what the writer chooses by itself.
    // OldFormatGameRunsTheSame asks for 14 instead.
    EXPECT_EQ(h.bytecodeVersion, 17);
    EXPECT_TRUE(g_GameForm.newCodeFormat);
    EXPECT_TRUE(g_GameForm.version2);
    EXPECT_TRUE(h.debuggerDisabled);  // test games never wait for a debugger
    EXPECT_EQ(h.gameId, 4242u);
    EXPECT_STREQ(h.projectName, "Test Game");
    EXPECT_STREQ(h.configName, "Default");
    EXPECT_EQ(h.windowWidth, 800u);
    EXPECT_EQ(h.windowHeight, 600u);
    EXPECT_EQ(h.roomOrder, (std::vector<int32_t>{0, 1}));
    EXPECT_FLOAT_EQ(h.gameSpeed, 30.0f);
    // Only units marked script are counted; the init unit and the event units are not.
    EXPECT_EQ(Script_Count(), 2);
    // A script's number is its index plus 100000, and the prefixed and the bare name lead to the
    // same number.
    EXPECT_EQ(Script_Find("fib"), 100000);
    EXPECT_EQ(Script_Find("knl_Script_fib"), 100000);
    EXPECT_EQ(Script_Find("hello"), 100001);
    EXPECT_EQ(Script_Find("nothing"), -1);
    EXPECT_STREQ(Script_GetShortName(100001), "hello");
    // Both passes print their chunk lines.
    EXPECT_NE(out.text.find("Get Header Information\n"), std::string::npos);
    EXPECT_NE(out.text.find("Process Chunk: OBJT"), std::string::npos);
    // The loader reports a chunk it has no handler for, so this fails when the writer emits one
    // that the loader does not know.
    EXPECT_EQ(out.text.find("unknown Chunk"), std::string::npos);
}

TEST_F(WrittenGame, GlobalCodePrintsThroughPrint) {
    LoadDefault();
    // Loading has already written its chunk lines to out, so they are dropped to leave only what
    // the game code prints.
    out.text.clear();
    ASSERT_TRUE(Script_Prepare());
    // 6765 is fib(20). The bar and the text of hello follow in the order of the calls in the init
    // unit.
    EXPECT_EQ(out.text, "6765|hello");
    EXPECT_EQ(Script_GlobalInitCount(), 1);
    // The global written by the code is the one every reference names.
    RValue* v = VM_GlobalObject()->FindMember("answer");
    ASSERT_NE(v, nullptr);
    // The init unit adds 1 after it has printed, so 6765 becomes 6766. The value is found by name
    // from outside the code, which shows that the id in the instructions and the member's name
    // agree.
    EXPECT_DOUBLE_EQ(Arg_GetReal(v, 0), 6766.0);
}

TEST_F(WrittenGame, ChainsArePatchedToNames) {
    LoadDefault();
    // The code is disassembled only after preparation, when the operands hold their final values.
    ASSERT_TRUE(Script_Prepare());
    CScript* fib = Script_Get(0);
    ASSERT_NE(fib, nullptr);
    ASSERT_NE(fib->GetCode(), nullptr);
    out.text.clear();
    Code_Disassemble("fib", fib->GetCode()->m_pVM, &out);
    // Both calls of fib carry the script's number; no link distance is left.
    size_t calls = 0;
    // The search goes on one character past each hit, so every call is counted once. An operand
    // still holding the distance to the next use would not print as 100000 and would lower the
    // count.
    for (size_t at = out.text.find("call.i  100000"); at != std::string::npos;
         at = out.text.find("call.i  100000", at + 1))
        calls++;
    EXPECT_EQ(calls, 2u) << out.text;
    // The size must cover fib's own instructions alone, without running into the unit stored after
    // it.
    EXPECT_EQ(Script_Get(0)->GetCode()->m_pVM->m_size, 0x58);
    EXPECT_NE(out.text.find("push.v  $argument0$"), std::string::npos) << out.text;
    // The global's every occurrence got the same id: its name comes back.
    CCode* init = nullptr;
    // The init unit is not a script, so Script_Get cannot reach it. It is looked up by name in the
    // list of all code instead, where an entry may have no name.
    for (CCode* c = g_pFirstCode; c; c = c->m_pNext)
        if (c->m_pName && !std::strcmp(c->m_pName, "knl_GlobalScript_init")) init = c;
    ASSERT_NE(init, nullptr);
    out.text.clear();
    Code_Disassemble("init", init->m_pVM, &out);
    size_t answers = 0;
    for (size_t at = out.text.find("answer"); at != std::string::npos; at = out.text.find("answer", at + 1)) answers++;
    // The four are the pop after the fib call, the push for printing, and the push and pop around
    // the addition. A wrong link in the chain would leave one of them with another name or none.
    EXPECT_EQ(answers, 4u) << out.text;
}

TEST_F(WrittenGame, ObjectsInheritAndExpandCollisions) {
    LoadDefault();
    const int32_t grand = Object_Find("obj_grand"), parent = Object_Find("obj_parent"),
                  child = Object_Find("obj_child");
    // child comes after the other two in the manifest, and its index is used below to fetch
    // objects, so a failed lookup stops the test here.
    ASSERT_GE(child, 0);
    int32_t owner = -1;
    // Parent defines Step and Draw, child Draw: child has the parent's Step.
    CEvent* step = Object_FindEvent(child, ev_step, 0, &owner);
    ASSERT_NE(step, nullptr);
    // The owner handed back is the object that defines the event, not the one that was asked.
    EXPECT_EQ(owner, parent);
    // Both child and parent define Draw; the search starts at the object itself, so the child's
    // own event hides the inherited one.
    EXPECT_EQ(Object_FindEvent(child, ev_draw, 0, &owner)->m_owner, child);
    // Grandparent's Create reaches the grandchild.
    EXPECT_EQ(Object_FindEvent(child, ev_create, 0, &owner)->m_owner, grand);
    // FindOwnEvent does not climb to the parents, so the inherited Step is not seen here.
    EXPECT_EQ(Object_Get(child)->FindOwnEvent(ev_step, 0), nullptr);
    EXPECT_TRUE(Object_Get(child)->IsDescendantOf(grand));
    EXPECT_FALSE(Object_Get(grand)->IsDescendantOf(child));
    EXPECT_EQ(Object_Get(parent)->m_depth, 7);
    // The manifest says only solid; visible is set without being asked for. The mask keeps other
    // flags out of the comparison.
    EXPECT_EQ(Object_Get(parent)->m_flags & (OBJ_SOLID | OBJ_VISIBLE), OBJ_SOLID | OBJ_VISIBLE);
    EXPECT_TRUE(Object_Get(child)->m_flags & OBJ_PERSISTENT);

    // X collides with A (children B1, B2; B1's child D) and has its own B1 handler.
    const int32_t x = Object_Find("obj_x"), a = Object_Find("obj_a"), b1 = Object_Find("obj_b1"),
                  b2 = Object_Find("obj_b2"), d = Object_Find("obj_d");
    CObject* ox = Object_Get(x);
    CEvent* onA = ox->FindEvent(ev_collision, a);
    CEvent* onB1 = ox->FindEvent(ev_collision, b1);
    ASSERT_NE(onA, nullptr);
    ASSERT_NE(onB1, nullptr);
    EXPECT_NE(onA, onB1);
    // B2 has no handler of its own and takes the one for its parent A. D is a child of B1 and so
    // gets B1's handler, not A's: the nearest ancestor with a handler wins.
    EXPECT_EQ(ox->FindEvent(ev_collision, b2), onA);
    EXPECT_EQ(ox->FindEvent(ev_collision, d), onB1);

    // The internal object: last, hidden from the index list, no events.
    const int32_t internal = Object_InternalIndex();
    // The count includes the internal object. The manifest defines objects 0 to 8, so it stands at
    // index 9 and the count is 10.
    EXPECT_EQ(internal, Object_Count() - 1);
    EXPECT_EQ(std::string(Object_GetName(internal)), "__ZQInternalObject__" + std::to_string(internal));
    std::vector<int32_t> ids;
    Object_GetIndices(&ids);
    // Code that walks all objects through this list must not meet the internal one, although it
    // can still be fetched by its index.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), internal), 0);
    EXPECT_STREQ(Object_GetName(9999), "<undefined>");

    Object_BuildEventLists();
    const ObjectEventList& draws = Object_EventLists[ev_draw][0];
    // Only the first count items are valid, so the comparison stops there. Parent and child both
    // define Draw and appear in index order.
    EXPECT_EQ(std::vector<int32_t>(draws.items.begin(), draws.items.begin() + draws.count),
              (std::vector<int32_t>{parent, child}));
    // An alarm without code still counts.
    const ObjectEventList& alarms = Object_EventLists[ev_alarm][3];
    // The count is asserted first because the next check reads items[0].
    ASSERT_EQ(alarms.count, 1);
    EXPECT_EQ(alarms.items[0], Object_Find("obj_alarm"));
    // Both sides of a collision carry the flag. X has the handlers, while D defines none and is
    // marked only because its ancestors B1 and A are targets.
    EXPECT_TRUE(ox->m_flags & OBJ_COLLISION);
    EXPECT_TRUE(Object_Get(d)->m_flags & OBJ_COLLISION);
}

TEST_F(WrittenGame, OptionsConstantsAndLanguages) {
    LoadDefault();
    const GameOptions& o = g_GameOptions;
    EXPECT_TRUE(o.showCursor);
    EXPECT_TRUE(o.arrayCopyOnWrite);
    EXPECT_FALSE(o.fullScreen);
    EXPECT_EQ(o.windowColour, 0x00FF00u);
    EXPECT_FALSE(g_VMErrorHost.allFatal);
    // The array option must also reach the virtual machine's own global, not just the options
    // structure.
    EXPECT_TRUE(g_CopyOnWrite);
    EXPECT_EQ(o.drawColour, 0xFF0000u);
    EXPECT_EQ(o.sleepMargin, 3);
    EXPECT_EQ(o.versionMajor, 2);
    // The version pair keeps its place in the count: one filled, one empty.
    ASSERT_EQ(o.constantCount, 2);
    EXPECT_EQ(o.constantNames[0], "MyConstant");
    EXPECT_EQ(o.constantValues[0], "some value");
    EXPECT_EQ(o.constantNames[1], "");

    ASSERT_EQ(Language_Table.languages.size(), 2u);
    // After loading, the first language is current until another is selected.
    EXPECT_EQ(Language_Current(), 0);
    Language_Select("English", "US");  // no exact match: the later empty region wins
    EXPECT_EQ(Language_Current(), 1);
    Language_Select("English", "GB");
    EXPECT_EQ(Language_Current(), 0);
    // Texts are held per language under the same index, so text 0 is the greeting in both: Hello
    // in the first, Hi in the second.
    EXPECT_STREQ(Language_Table.languages[1].texts[0], "Hi");
}

TEST_F(WrittenGame, TagsQueriesAndEdits) {
    LoadDefault();
    const int32_t parent = Object_Find("obj_parent"), child = Object_Find("obj_child");
    const char* enemy[] = {"enemy"};
    // The last argument is the asset type. Type 0 holds the objects, type 8 the timelines, and -1
    // searches all types.
    EXPECT_EQ(Tag_GetAssetIds(enemy, 1, 0), (std::vector<int32_t>{parent, child}));
    EXPECT_EQ(Tag_GetAssetIds(enemy, 1, 8), std::vector<int32_t>{});
    const char* music[] = {"music"};
    // The 0 here is the index of tl_main among the timelines. Ids are plain indices within a type,
    // so a search over all types does not tell which type an id belongs to.
    EXPECT_EQ(Tag_GetAssetIds(music, 1, -1), std::vector<int32_t>{0});
    const char* unknown[] = {"flying"};
    EXPECT_TRUE(Tag_GetAssetIds(unknown, 1, -1).empty());
    // Adding creates the tag; then it is found.
    EXPECT_TRUE(Asset_AddTags(child, 0, unknown, 1));
    EXPECT_EQ(Tag_GetAssetIds(unknown, 1, 0), std::vector<int32_t>{child});
    const char* twice[] = {"enemy", "flying"};
    // The child already has both tags, so nothing is added and the result is false.
    EXPECT_FALSE(Asset_AddTags(child, 0, twice, 2));
    const char* mixed[] = {"enemy", "Enemy"};
    EXPECT_TRUE(Asset_AddTags(child, 0, mixed, 2));  // case differs: a new tag
    // The child now has enemy, flying and Enemy. The repeated enemy in the last call was not
    // stored twice.
    EXPECT_EQ(Asset_GetTags(child, 0)->count, 3);
    const char* bossAndUnknown[] = {"boss", "nope"};
    // The parent has boss but not nope. With true as the last argument every tag must be present;
    // with false one is enough.
    EXPECT_FALSE(Asset_HasTag(parent, 0, bossAndUnknown, 2, true));
    EXPECT_TRUE(Asset_HasTag(parent, 0, bossAndUnknown, 2, false));
    // Removal moves the last entry into the hole.
    const char* e1[] = {"enemy"};
    EXPECT_TRUE(Asset_RemoveTags(child, 0, e1, 1));
    AssetTagList* l = Asset_GetTags(child, 0);
    ASSERT_EQ(l->count, 2);
    // The list was enemy, flying, Enemy. Taking out the first entry puts the last in its place, so
    // the order of the tags changes and must not be relied on.
    EXPECT_STREQ(l->tags[0], "Enemy");
    EXPECT_STREQ(l->tags[1], "flying");
    EXPECT_TRUE(Asset_ClearTags(child, 0));
    EXPECT_FALSE(Asset_HasTag(child, 0, unknown, 1, false));
    // An index that names no asset gives false.
    EXPECT_FALSE(Asset_ClearTags(-1, 0));
}

TEST_F(WrittenGame, TimelineLookupsAndEditing) {
    LoadDefault();
    ASSERT_EQ(TimeLine_Count(), 1);
    EXPECT_EQ(TimeLine_Find("tl_main"), 0);
    CTimeLine* t = TimeLine_Get(0);
    ASSERT_NE(t, nullptr);
    // The moments stand at 10, 20 and 40. From 15 the next is 20, at index 1. Past the last moment
    // the result is the count, 3, and before the first one the backward search gives -1; callers
    // must check for both before using the index.
    EXPECT_EQ(t->FirstMomentAtOrAfter(15), 1);
    EXPECT_EQ(t->FirstMomentAtOrAfter(40), 2);
    EXPECT_EQ(t->FirstMomentAtOrAfter(41), 3);
    EXPECT_EQ(t->LastMomentAtOrBefore(15), 0);
    EXPECT_EQ(t->LastMomentAtOrBefore(9), -1);
    EXPECT_EQ(t->LastMomentAtOrBefore(40), 2);
    ASSERT_NE(t->GetEvent(0), nullptr);
    EXPECT_NE(t->GetEvent(0)->m_code, nullptr);
    // The new moment is put in time order between 20 and 40, so it gets index 2 and the moment at
    // 40 moves to index 3.
    t->AddMomentScript(30, 0);
    EXPECT_EQ(t->GetMomentTime(2), 30);
    EXPECT_EQ(t->GetMomentCount(), 4);
    // A moment exists at 20 already, so its content is replaced and the count stays at 4. A moment
    // that runs a script has no event, hence the null below.
    t->SetMomentScript(20, 1);
    EXPECT_EQ(t->GetMomentScript(1), 1);
    EXPECT_EQ(t->GetEvent(1), nullptr);
    // There is no moment at exactly 25. Nothing is removed, not even the nearest one.
    t->ClearMoment(25);
    EXPECT_EQ(t->GetMomentCount(), 4);
    t->ClearMoment(20);
    EXPECT_EQ(t->GetMomentCount(), 3);
    // With 20 gone the moments are 10, 30 and 40, so later indices have moved down by one.
    EXPECT_EQ(t->GetMomentTime(1), 30);
    EXPECT_EQ(TimeLine_Add(), 1);
    EXPECT_EQ(TimeLine_Add(), 2);
    EXPECT_STREQ(TimeLine_GetName(2), "__newtimeline2");
    // Deleting closes the gap. The timeline named __newtimeline1 moves from index 1 to 0 and keeps
    // its name, so the number in a name need not match the index. Index 2 no longer exists, which
    // makes the second deletion fail.
    EXPECT_TRUE(TimeLine_Delete(0));
    EXPECT_STREQ(TimeLine_GetName(0), "__newtimeline1");
    EXPECT_STREQ(TimeLine_GetName(2), "<undefined>");
    EXPECT_FALSE(TimeLine_Delete(2));
}

TEST_F(WrittenGame, TimelineMomentRunsWithEventValues) {
    LoadDefault();
    ASSERT_TRUE(Script_Prepare());
    out.text.clear();
    // This replaces the code of the moment at time 10, which is the one at index 0 that is
    // performed below.
    TimeLine_Get(0)->SetMomentScript(10, 1);  // "hello"
    // Values unlike those of a running moment are set first. If performing it did not put them
    // back, an event that was in progress would go on with the wrong type and number.
    event_type = 7;
    event_number = 2;
    CInstance* g = VM_AsInstance(VM_GlobalObject());
    TimeLine_PerformMoment(g, g, 0, 0);
    EXPECT_EQ(out.text, "hello");
    EXPECT_EQ(event_type, 7);
    EXPECT_EQ(event_number, 2);
}

}  // namespace

namespace {

// The old code format: the writer stores old opcode numbers, bytecode after
// each record's length and header-less variable and function tables; the
// loader renumbers and patches, and the same program prints the same text.
TEST_F(GameFileTest, OldFormatGameRunsTheSame) {
    // Only instructions that old files can hold (no immediate pushes, no popz).
    const char* src = R"(
.code knl_Script_fib args=1 script
    push.v arg.argument0
    push.i 2
    set.i.v lt
    bf recurse
    push.v arg.argument0
    ret.v
recurse:
    push.v arg.argument0
    push.i 1
    sub.i.v
    call.i fib 1
    push.v arg.argument0
    push.i 2
    sub.i.v
    call.i fib 1
    add.v.v
    ret.v
.end
.code init
    push.i 20
    conv.i.v
    call.i fib 1
    call.i $PRINT 1
    pop.v.v global.junk
.end
)";
    // The version line makes the writer choose the old layout, and the loader must then report
    // newCodeFormat as false. The printed result is the same fib(20), 6765.
    const std::string manifest = "version 14\nsource game.asm\nglob init\n";
    ASSERT_TRUE(Load(Write(manifest, {{"game.asm", src}}))) << out.text;
    EXPECT_FALSE(g_GameForm.newCodeFormat);
    out.text.clear();
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(out.text, "6765");
    // An instruction old files cannot hold is refused by the writer.
    kngw::Project p;
    p.bytecodeVersion = 14;
    p.source = ".code main\n    popz.v\n.end\n";
    std::vector<uint8_t> img;
    std::string err;
    // The writer must return false and say why; the word old in the message shows that it was
    // refused for the format and not for some other error.
    EXPECT_FALSE(kngw::WriteGame(p, &img, &err));
    EXPECT_NE(err.find("old"), std::string::npos) << err;
}

// A function pushed as a reference gets the reference bits; a call does not.
TEST_F(GameFileTest, PushedFunctionReferencesCarryTheReferenceBits) {
    const char* src = R"(
.code knl_Script_s args=0 script
    push.i.e 1
    ret.v
.end
.code main
    pushref.i knl_Script_s
    popz.v
    call.i s 0
    popz.v
.end
)";
    ASSERT_TRUE(Load(Write("source game.asm\n", {{"game.asm", src}}))) << out.text;
    // The words of "main" in the image: pushref word, operand, popz, call, operand.
    const size_t code = g_GameForm.codeOffsets[1];
    // The field 12 bytes into the code record holds a distance counted from the field itself, so
    // the instructions begin at code + 12 + rel. memcpy reads it without needing an aligned
    // address.
    int32_t rel;
    std::memcpy(&rel, &image[code + 12], 4);
    const size_t words = code + 12 + (size_t)rel;
    uint32_t refOperand, callOperand;
    // Each word takes 4 bytes: pushref at 0, its operand at 4, popz at 8, call at 12 and its
    // operand at 16. Changing the source of main moves these offsets.
    std::memcpy(&refOperand, &image[words + 4], 4);
    std::memcpy(&callOperand, &image[words + 16], 4);
    EXPECT_EQ(refOperand, 100000u | 0x6000000u);
    EXPECT_EQ(callOperand, 100000u);
}

}  // namespace

namespace {

// Instances join their object's list and every ancestor's list with
// descendants; leaving takes them out of all of them, in any order.
TEST_F(GameFileTest, InstanceListsFollowTheParents) {
    ASSERT_TRUE(Load(Write("object a\nend\nobject b\n  parent a\nend\nobject c\n  parent b\nend\n")));
    CObject* a = Object_Get(0);
    CObject* c = Object_Get(2);
    std::vector<int> fake(1000);
    // These pointers serve only as distinct addresses; there is no instance behind them, so the
    // list functions must not read through them. The vector must keep its size, or the addresses
    // would change.
    auto inst = [&](int i) { return reinterpret_cast<CInstance*>(&fake[(size_t)i]); };
    for (int i = 0; i < 1000; i++) c->AddInstance(inst(i));
    EXPECT_EQ(c->m_instances.count, 1000);
    // The plain list holds only an object's own instances. Those of c, two levels down, show up in
    // a only through the recursive list.
    EXPECT_EQ(a->m_instances.count, 0);
    EXPECT_EQ(a->m_instancesRecursive.count, 1000);
    // Every second instance is removed, so nodes leave from the head and from the middle of the
    // lists.
    for (int i = 0; i < 1000; i += 2) c->RemoveInstance(inst(i));
    EXPECT_EQ(Object_Get(1)->m_instancesRecursive.count, 500);
    int n = 0;
    // The 500 odd instances must still be in the order they were added: node 0 is instance 1, node
    // 1 is instance 3, and node 499 is instance 999.
    for (ObjectInstanceNode* node = a->m_instancesRecursive.head; node; node = node->next, n++)
        EXPECT_EQ(node->inst, inst(2 * n + 1));
    EXPECT_EQ(n, 500);
    Object_ClearAllInstanceLists();
    EXPECT_EQ(a->m_instancesRecursive.count, 0);
    EXPECT_EQ(a->m_instancesRecursive.head, nullptr);
}

}  // namespace

namespace {

// Script lookups: the prefixed and the bare name, the later of two equal
// names, empty slots, and names far longer than any fixed buffer.
TEST_F(GameFileTest, ScriptLookupsByName) {
    const std::string longName(3000, 'q');
    const std::string src = ".code knl_Script_dup script\n    exit.i\n.end\n.code dup script\n    exit.i\n.end\n"
                            ".code knl_Script_" + longName + " script\n    exit.i\n.end\n";
    std::vector<uint8_t> img = Write("source game.asm\n", {{"game.asm", src}});
    // Empty the second slot of the script table.
    for (size_t off = 8; off + 8 <= img.size();) {
        uint32_t len;
        std::memcpy(&len, &img[off + 4], 4);
        if (!std::memcmp(&img[off], "SCPT", 4)) {
            const uint32_t zero = 0;
            // The chunk's content begins at off + 8 with the count, followed by one word per
            // script. The second script's word is therefore 8 bytes into the content.
            std::memcpy(&img[off + 8 + 8], &zero, 4);
        }
        off += 8 + len;
    }
    ASSERT_TRUE(Load(img));
    // The emptied slot still counts, so the scripts behind it keep their numbers.
    EXPECT_EQ(Script_Count(), 3);
    EXPECT_EQ(Script_Find("dup"), 100000);  // the bare-named slot is empty
    EXPECT_FALSE(Script_Exists(1));
    // 1 and 100001 both mean the emptied slot, while 100003 is one past the last script.
    EXPECT_FALSE(Script_Exists(100001));
    EXPECT_FALSE(Script_Exists(100003));
    EXPECT_FALSE(Script_Exists(-1));
    EXPECT_STREQ(Script_GetShortName(1), "<undefined>");
    EXPECT_EQ(Script_Find(longName.c_str()), 100002);
    // The first part of a long name must not match: names are compared in full and not cut to some
    // length.
    EXPECT_EQ(Script_Find(longName.substr(0, 1012).c_str()), -1);
    EXPECT_EQ(std::string(Script_GetShortName(100002)), longName);
}

}  // namespace

namespace {

// What the two pending-room hooks report. With -1 nothing is pending and code may run.
int32_t s_pending = -1;
// Leaves a pending value behind, as ending the game does. The result is set as well, since the
// calling code pops one.
void T_EndGame(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    s_pending = -100;
    RValue_InitReal(&r, 0);
}

// Global code that ends the game stops the rest; a moment does not run while
// a room change is pending.
TEST_F(GameFileTest, EndingTheGameStopsGlobalCodeAndMoments) {
    // The builtin is registered before loading, so that its name is known when the code that calls
    // it is bound.
    Builtin_Register("test_end_game", T_EndGame, 0, 0);
    const char* src = R"(
.code one
    push.s "one"
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i test_end_game 0
    popz.v
.end
.code two
    push.s "two"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
)";
    ASSERT_TRUE(Load(Write("source game.asm\nglob one\nglob two\ntimeline t\n  moment 1 two\nend\n",
                           {{"game.asm", src}})));
    s_pending = -1;
    // A lambda without captures converts to a plain function pointer; s_pending is a namespace
    // variable and needs no capture.
    g_pfnScriptPendingRoom = [] { return s_pending; };
    g_pfnTimeLinePendingRoom = [] { return s_pending; };
    out.text.clear();
    // Stopping early is not a failure: the result is true although unit two never ran.
    EXPECT_TRUE(Script_Prepare());
    EXPECT_EQ(out.text, "one");
    CInstance* g = VM_AsInstance(VM_GlobalObject());
    // The pending value is still -100, so the moment is skipped and prints nothing. After the
    // reset below the same call runs unit two.
    TimeLine_PerformMoment(g, g, 0, 0);
    EXPECT_EQ(out.text, "one");
    s_pending = -1;
    TimeLine_PerformMoment(g, g, 0, 0);
    EXPECT_EQ(out.text, "onetwo");
    // The hooks are globals that outlive this test. Left in place, they would go on deciding for
    // later tests whether code may run.
    g_pfnScriptPendingRoom = nullptr;
    g_pfnTimeLinePendingRoom = nullptr;
}

}  // namespace
