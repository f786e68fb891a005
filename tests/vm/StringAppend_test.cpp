// String concatenation from bytecode: a string that only one value holds is
// appended to in place, so every program here checks that no other holder of
// the same string (a second local, an array cell, a struct member, a map
// value or key, an interned constant, a caller's argument) sees the change.
// Each program runs fused, unfused and in the debugging loop; the three must
// print the same bytes (stored lengths, so an embedded NUL shows).
#include <string>

#include "VmTestUtil.h"
#include "core/StringFacts.h"
#include "data/DS_Map.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Internal.h"

namespace {

std::string g_log;
CDS_Map* g_map = nullptr;

std::string ShowValue(const RValue& v) {
    if (v.Kind() != VALUE_STRING) return v.Kind() == VALUE_REAL ? "r:" + std::to_string((long long)v.val) : "kind";
    std::string s = "s:";
    const SharedString* r = v.pString;
    const char* t = r ? r->Text() : "";
    for (int32_t i = 0; r && i < r->Length(); i++) {
        unsigned char c = (unsigned char)t[i];
        if (c >= 0x20 && c < 0x7f) {
            s += (char)c;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    // The text must stay terminated after its stored length.
    if (r && r->text && t[r->Length()] != 0) s += "<unterminated>";
    return s + (v.flags ? "/f" : "");
}

void F_Show(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    for (int32_t i = 0; i < argc; i++) g_log += ShowValue(args[i]) + ";";
    RValue_InitUndefined(&r);
}
// "a", NUL, "b": a string with an embedded NUL.
void F_Nul(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitStringN(&r, "a\0b", 3); }
// The character count kept for a string (asked before and after appends).
void F_Chars(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    RValue_InitReal(&r, a[0].Kind() == VALUE_STRING && a[0].pString ? (double)String_Facts(a[0].pString).chars : -1);
}
// A map holding copies of values under copies of keys, as ds_map does
// (arguments key, value: the value is pushed first).
void F_MapSet(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    if (!g_map) g_map = new CDS_Map(8);
    g_map->Set(&a[0], &a[1], nullptr);
    RValue_InitUndefined(&r);
}
void F_MapGet(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    CDS_Map::Node* n = g_map ? g_map->Find(&a[0]) : nullptr;
    if (n) RValue_Copy(&r, &n->value);
    else RValue_InitUndefined(&r);
}
void F_MapFirstKey(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    CDS_Map::Node* n = g_map ? g_map->First() : nullptr;
    if (n) RValue_Copy(&r, &n->key);
    else RValue_InitUndefined(&r);
}

void RegisterOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Builtin_Register("sa_show", F_Show, -1, 0);
    Builtin_Register("sa_nul", F_Nul, 0, 0);
    Builtin_Register("sa_chars", F_Chars, 1, 0);
    Builtin_Register("sa_struct", T_EmptyStruct, 0, 0);
    Builtin_Register("sa_mapset", F_MapSet, 2, 0);
    Builtin_Register("sa_mapget", F_MapGet, 1, 0);
    Builtin_Register("sa_mapfirst", F_MapFirstKey, 0, 0);
}

#define SHOW " call.i sa_show 1\n popz.v\n"
#define PUSHS(t) " push.s \"" t "\"\n conv.s.v\n"
// local.s = a fresh string "abc" that only local.s holds.
#define FRESH_S PUSHS("ab") PUSHS("c") " add.v.v\n pop.v.v local.s\n"
// local.s = local.s + "x" (one fused run) and local.s = local.s + local.u.
#define APPEND_X " push.v local.s\n" PUSHS("x") " add.v.v\n pop.v.v local.s\n"
#define APPEND_U " push.v local.s\n push.v local.u\n add.v.v\n pop.v.v local.s\n"

class StringAppendTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        RegisterOnce();
        if (g_map) g_map->Clear();
    }
    void TearDown() override {
        if (g_map) g_map->Clear();
        g_VMDebugLoop = false;
        g_VMFuse = true;
        VmTest::TearDown();
    }

    // Mode 0 fused, 1 unfused, 2 the debugging loop.
    std::string RunIn(const std::string& src, int mode) {
        knasm::AsmProgram p;
        std::string err;
        if (!p.Load(src, &err)) return "ASM:" + err;
        if (g_map) g_map->Clear();
        g_log.clear();
        g_VMFuse = mode != 1;
        g_VMDebugLoop = mode == 2;
        RValue r;
        RValue_InitUndefined(&r);
        bool ok = p.Run("main", &r);
        g_VMDebugLoop = false;
        g_VMFuse = true;
        RValue_Release(&r);
        return g_log + (ok ? "" : "!failed");
    }
    std::string Agree(const std::string& prog) {
        std::string fused = RunIn(prog, 0);
        EXPECT_EQ(fused, RunIn(prog, 1)) << prog;
        EXPECT_EQ(fused, RunIn(prog, 2)) << prog;
        return fused;
    }
};

struct Case {
    const char* name;
    const char* body;  // runs after FRESH_S (and local.u = "yz")
    const char* want;
};

// Every way a second holder can share local.s's string, then appends to
// local.s by both fused forms: the other holder keeps "abc".
const Case kSharing[] = {
    {"two locals", " push.v local.s\n pop.v.v local.t\n" APPEND_X APPEND_U " push.v local.t\n" SHOW
                   " push.v local.s\n" SHOW,
     "s:abc;s:abcxyz;"},
    {"array cell", " push.v local.s\n push.i.e 0\n pop.v.v local.a[]\n" APPEND_X APPEND_U
                   " push.i.e 0\n push.v local.a[]\n" SHOW " push.v local.s\n" SHOW,
     "s:abc;s:abcxyz;"},
    {"struct member", " call.i sa_struct 0\n pop.v.v local.o\n push.v local.s\n push.v local.o\n pop.v.v stack.m\n"
                      APPEND_X APPEND_U " push.v local.o\n push.v stack.m\n" SHOW " push.v local.s\n" SHOW,
     "s:abc;s:abcxyz;"},
    {"map value", " push.v local.s\n" PUSHS("k") " call.i sa_mapset 2\n popz.v\n" APPEND_X APPEND_U
                  PUSHS("k") " call.i sa_mapget 1\n" SHOW " push.v local.s\n" SHOW,
     "s:abc;s:abcxyz;"},
    {"map key", " push.i.e 1\n conv.i.v\n push.v local.s\n call.i sa_mapset 2\n popz.v\n" APPEND_X APPEND_U
                " call.i sa_mapfirst 0\n" SHOW " push.v local.s\n call.i sa_mapget 1\n" SHOW
                PUSHS("abc") " call.i sa_mapget 1\n" SHOW,
     "s:abc;kind;r:1;"},
    // s holds an interned constant: appending makes a new string, and the
    // constant pushed again (in the loop and after it) is still "abc".
    {"constant", " push.i.e 0\n pop.v.i local.i\nagain:\n" PUSHS("abc") " pop.v.v local.s\n" APPEND_X APPEND_U
                 " push.v local.s\n" SHOW " push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
                 " push.v local.i\n push.i.e 2\n set.i.v lt\n bt again\n" PUSHS("abc") SHOW,
     "s:abcxyz;s:abcxyz;s:abc;"},
    // A temporary result takes the next piece in place; its sources stay.
    {"chain", PUSHS("-") " push.v local.s\n add.v.v\n push.v local.u\n add.v.v\n push.v local.s\n add.v.v\n"
              " pop.v.v local.t\n push.v local.t\n" SHOW " push.v local.s\n" SHOW " push.v local.u\n" SHOW,
     "s:-abcyzabc;s:abc;s:yz;"},
    // s + s, in place and when shared.
    {"self", " push.v local.s\n push.v local.s\n add.v.v\n pop.v.v local.s\n push.v local.s\n" SHOW
             " push.v local.s\n pop.v.v local.t\n push.v local.s\n push.v local.s\n add.v.v\n pop.v.v local.s\n"
             " push.v local.t\n" SHOW " push.v local.s\n" SHOW,
     "s:abcabc;s:abcabc;s:abcabcabcabc;"},
    // A script given s appends to its own copy; the caller's stays.
    {"argument", " push.v local.s\n call.i ap 1\n" SHOW " push.v local.s\n" SHOW,
     "s:abc!;s:abc;"},
    // Empty pieces on either side and an empty start.
    {"empty", PUSHS("") " pop.v.v local.e\n push.v local.e\n push.v local.e\n add.v.v\n" SHOW
              " push.v local.e\n" PUSHS("") " add.v.v\n pop.v.v local.e\n push.v local.e\n" SHOW
              " push.v local.s\n" PUSHS("") " add.v.v\n pop.v.v local.s\n" PUSHS("") " push.v local.s\n add.v.v\n" SHOW,
     "s:;s:;s:abc;"},
    // Embedded NUL: the stored lengths decide, on both sides.
    {"embedded nul", " call.i sa_nul 0\n push.v local.s\n add.v.v\n" SHOW " push.v local.s\n call.i sa_nul 0\n add.v.v\n"
                     " pop.v.v local.s\n push.v local.s\n" SHOW APPEND_X " push.v local.s\n" SHOW,
     "s:a\\x00babc;s:abca\\x00b;s:abca\\x00bx;"},
    // A join stored into another local (unset the first time round, then
    // holding a string a second local shares) and a number stored over a
    // string: the sharer keeps its text, the sources stay.
    {"into another local", " push.i.e 0\n pop.v.i local.i\nround:\n"
                           " push.v local.s\n push.v local.u\n add.v.v\n pop.v.v local.t\n"
                           " push.v local.t\n pop.v.v local.k\n"
                           " push.v local.u\n push.v local.s\n add.v.v\n pop.v.v local.t\n"
                           " push.v local.k\n" SHOW " push.v local.t\n" SHOW
                           " push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
                           " push.v local.i\n push.i.e 2\n set.i.v lt\n bt round\n"
                           " push.v local.s\n" SHOW " push.v local.u\n" SHOW
                           " push.i.e 5\n conv.i.v\n pop.v.v local.t\n push.v local.t\n" SHOW
                           " call.i sa_struct 0\n pop.v.v local.k\n push.v local.k\n" SHOW,
     "s:abcyz;s:yzabc;s:abcyz;s:yzabc;s:abc;s:yz;r:5;kind;"},
    // Joins left on the stack: two locals, then a local onto that result and
    // onto a shared constant.
    {"pushed joins", " push.v local.s\n push.v local.u\n add.v.v\n push.v local.s\n add.v.v\n" SHOW
                     PUSHS("-") " push.v local.u\n add.v.v\n" SHOW PUSHS("-") SHOW
                     " push.v local.s\n" SHOW " push.v local.u\n" SHOW,
     "s:abcyzabc;s:-yz;s:-;s:abc;s:yz;"},
    // UTF-8: bytes joined as they are; the kept character count follows.
    {"utf8", " push.v local.s\n call.i sa_chars 1\n" SHOW " push.v local.s\n" PUSHS("\xc3\xa9\xe2\x82\xac")
             " add.v.v\n pop.v.v local.s\n push.v local.s\n" SHOW " push.v local.s\n call.i sa_chars 1\n" SHOW,
     "r:3;s:abc\\xc3\\xa9\\xe2\\x82\\xac;r:5;"},
};

TEST_F(StringAppendTest, SharingCasesKeepValueSemantics) {
    for (const Case& c : kSharing) {
        std::string prog = std::string(".code knl_Script_ap args=1 script\n push.v arg.argument0\n pop.v.v local.s\n") +
                           " push.v local.s\n" PUSHS("!") " add.v.v\n pop.v.v local.s\n push.v local.s\n ret.v\n"
                           ".end\n.code main\n" FRESH_S PUSHS("y") PUSHS("z") " add.v.v\n"
                           " pop.v.v local.u\n" + c.body + ".end\n";
        EXPECT_EQ(Agree(prog), c.want) << c.name;
    }
}

// A loop of appends (the fused run each time) ends with every piece, and a
// copy taken half way keeps what it had.
TEST_F(StringAppendTest, LongAppendLoop) {
    const std::string prog = ".code main\n" PUSHS("") " pop.v.v local.s\n push.i.e 0\n pop.v.i local.i\nloop:\n"
                             APPEND_X " push.v local.i\n push.i 500\n set.i.v eq\n bf skip\n push.v local.s\n"
                             " pop.v.v local.t\nskip:\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
                             " push.v local.i\n push.i 3000\n set.i.v lt\n bt loop\n"
                             " push.v local.t\n call.i sa_chars 1\n" SHOW " push.v local.s\n call.i sa_chars 1\n" SHOW
                             ".end\n";
    EXPECT_EQ(Agree(prog), "r:501;r:3000;");

    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(prog, &err)) << err;
    VMBuffer* b = p.Code("main")->m_pVM;
    ASSERT_TRUE(b->Decode());
    int runs = 0;
    for (int32_t i = 0; i < b->m_numInsns; i++) runs += b->m_pFast[i].op == eFop_FLocAppendStr;
    EXPECT_EQ(runs, 1);
}

// A constant's record is kept for the process: one record per entry,
// copies and releases leave its count alone, and a value holding it outlives
// the table that made it (the address checker watches the reads after).
TEST(StringConstants, OutliveTheirTableAndTakeNoCounts) {
    const uint8_t entry[8] = {3, 0, 0, 0, 'a', 'b', 'c', 0};
    const uint8_t* const entries[1] = {entry};
    Code_SetStringTable(entries, 1);
    SharedString* rec = Code_StringConstant(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(Code_StringConstant(0), rec);
    const int32_t count = rec->refCount.load();
    RValue held;
    held.pString = rec;
    held.flags = 0;
    held.kind = VALUE_STRING;
    RValue copy;
    RValue_InitUndefined(&copy);
    RValue_Copy(&copy, &held);
    EXPECT_EQ(rec->refCount.load(), count);
    RValue_Release(&copy);
    EXPECT_EQ(rec->refCount.load(), count);
    Code_SetStringTable(nullptr, 0);
    EXPECT_EQ(std::string(held.pString->Text(), (size_t)held.pString->Length()), "abc");
    Code_SetStringTable(entries, 1);
    SharedString* again = Code_StringConstant(0);
    EXPECT_NE(again, rec);  // a new table makes its own
    EXPECT_EQ(std::string(again->Text(), (size_t)again->Length()), "abc");
    RValue_Release(&held);
    EXPECT_EQ(std::string(rec->Text(), (size_t)rec->Length()), "abc");
    Code_SetStringTable(nullptr, 0);
}

}  // namespace

// The program-text macros end with this file.
#undef APPEND_U
#undef APPEND_X
#undef FRESH_S
#undef PUSHS
#undef SHOW
