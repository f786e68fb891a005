#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ObjectTestSupport.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/StringFacts.h"

namespace {

TEST(RValue, LayoutAndOwningKinds) {
    static_assert(sizeof(RValue) == 16);
    static_assert(sizeof(SharedString) == 16);
    for (uint32_t k = 0; k <= 15; ++k)
        EXPECT_EQ(RValue_IsOwningKind(k), k == 1 || k == 2 || k == 6) << k;
    EXPECT_FALSE(RValue_IsOwningKind(VALUE_UNSET));
    // High byte of the kind word is never part of the kind.
    EXPECT_TRUE(RValue_IsOwningKind(0x01000001u));

    RValue v;
    RValue_InitUnset(&v);
    v.v64 = 0x1234;
    RValue_Release(&v);  // unset: nothing happens
    EXPECT_EQ(v.v64, 0x1234);
    EXPECT_STREQ(RValue_KindName(&v), "unknown");
}

TEST(RValue, KindAndRefTypeNames) {
    const char* expect[] = {"number", "string", "array", "ptr",   "vec3", "undefined", "struct",   "int32",
                            "vec4",   "vec44",  "int64", "accessor", "null", "bool",   "iterator", "ref"};
    for (uint32_t k = 0; k < 16; ++k) EXPECT_STREQ(RValue_KindNameOf(k), expect[k]);
    EXPECT_STREQ(RValue_KindNameOf(16), "unknown");
    EXPECT_STREQ(RefType_Name(REFTYPE_DS_PRIORITY), "ds_priority");
    EXPECT_STREQ(RefType_Name(REFTYPE_PARTICLESYSTEM_INSTANCE), "particle system instance");
    EXPECT_STREQ(RefType_Name(REFTYPE_TIME_SOURCE), "time source");
    EXPECT_STREQ(RefType_Name(0x100000e), "unknown");

    RValue r;
    RValue_InitRef(&r, REFTYPE_SURFACE, -3);
    EXPECT_EQ(RValue_RefType(&r), REFTYPE_SURFACE);
    EXPECT_EQ(RValue_RefIndex(&r), -3);
}

TEST(RValue, StringCountsAcrossCopyReleaseAndBorrow) {
    RValue a;
    RValue_InitUndefined(&a);
    RValue_SetString(&a, "hello");
    ASSERT_EQ(a.kind, (uint32_t)VALUE_STRING);
    SharedString* rec = a.pString;
    EXPECT_EQ(rec->refCount.load(), 1);
    EXPECT_EQ(rec->length, 5);
    EXPECT_STREQ(RValue_StringText(&a), "hello");

    RValue b, c;
    RValue_Copy(&b, &a);
    RValue_Copy(&c, &b);
    EXPECT_EQ(rec->refCount.load(), 3);
    EXPECT_EQ(b.pString, rec);
    RValue_Release(&a);
    EXPECT_EQ(a.pString, nullptr);  // payload nulled, kind kept
    EXPECT_EQ(a.kind, (uint32_t)VALUE_STRING);
    RValue_Release(&b);
    EXPECT_EQ(rec->refCount.load(), 1);
    EXPECT_STREQ(RValue_StringText(&c), "hello");
    RValue_Release(&c);  // frees text and record exactly once (ASan checks)

    // A null text makes a record with no text.
    RValue n;
    RValue_InitUndefined(&n);
    RValue_SetString(&n, nullptr);
    ASSERT_NE(n.pString, nullptr);
    EXPECT_EQ(n.pString->text, nullptr);
    EXPECT_EQ(n.pString->length, 0);
    EXPECT_EQ(n.pString->refCount.load(), 1);
    EXPECT_STREQ(RValue_StringText(&n), "");
    RValue_Free(&n);
    EXPECT_EQ(n.kind, (uint32_t)VALUE_UNDEFINED);

    // Borrowed text outlives the record.
    static char borrowed[] = "borrowed text";
    RValue br;
    RValue_InitBorrowedString(&br, borrowed);
    EXPECT_TRUE(br.pString->IsBorrowed());
    EXPECT_EQ(br.pString->Length(), (int32_t)std::strlen(borrowed));
    RValue br2;
    RValue_Copy(&br2, &br);
    RValue_Release(&br);
    RValue_Release(&br2);
    EXPECT_STREQ(borrowed, "borrowed text");

    // Record copies take text, count and length as they are.
    RValue s1, s2;
    RValue_InitUndefined(&s1);
    RValue_InitString(&s1, "abc");
    RValue_InitUndefined(&s2);
    RValue_SetStringRecord(&s2, s1.pString);
    EXPECT_NE(s2.pString, s1.pString);
    EXPECT_EQ(s2.pString->text, s1.pString->text);
    // Hand the text to s2's record as a borrow so that it is freed once.
    s2.pString->length |= (int32_t)0x80000000;
    RValue_Release(&s2);
    RValue_Release(&s1);
}

TEST(RValue, SetStringReleasesOldBeforeCopyAndAssignIsSafe) {
    RValue v;
    RValue_InitUndefined(&v);
    RValue_SetString(&v, "first");
    RValue_SetString(&v, "second");
    EXPECT_STREQ(RValue_StringText(&v), "second");
    EXPECT_EQ(v.flags, 0u);
    // Its own text, which only this value keeps alive.
    RValue_SetString(&v, RValue_StringText(&v));
    EXPECT_STREQ(RValue_StringText(&v), "second");

    // Assigning a value to itself or from a value only it keeps alive.
    RValue_Assign(&v, &v);
    EXPECT_STREQ(RValue_StringText(&v), "second");
    RValue w;
    RValue_Copy(&w, &v);
    RValue_Assign(&v, &w);
    EXPECT_EQ(v.pString->refCount.load(), 2);
    RValue_Release(&w);
    RValue real;
    RValue_InitReal(&real, 2.5);
    RValue_Assign(&v, &real);
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(v.val, 2.5);
}

struct CountedOwned : RValueOwnedObject {
    static int alive;
    CountedOwned() { ++alive; }
    ~CountedOwned() override { --alive; }
};
int CountedOwned::alive = 0;

TEST(RValue, OwnedPointerIsDestroyedOnRelease) {
    RValue p;
    RValue_InitPtr(&p, new CountedOwned);
    EXPECT_EQ(CountedOwned::alive, 1);
    RValue_Release(&p);  // not owned: nothing
    EXPECT_EQ(CountedOwned::alive, 1);
    p.flags = RVALUE_FLAG_OWNED_PTR;
    RValue_Release(&p);
    EXPECT_EQ(CountedOwned::alive, 0);
    EXPECT_EQ(p.ptr, nullptr);
}

TEST(RValue, TextHelpers) {
    EXPECT_EQ(String_Duplicate(nullptr), nullptr);
    EXPECT_EQ(String_Concat(nullptr, nullptr), nullptr);
    const char* t = "text";
    char* c1 = String_Concat(nullptr, t);
    char* c2 = String_Concat(t, nullptr);
    char* c3 = String_Concat("ab", "cd");
    EXPECT_STREQ(c1, "text");
    EXPECT_NE(c1, t);
    EXPECT_STREQ(c2, "text");
    EXPECT_STREQ(c3, "abcd");
    VM_FreeMemory(c1);
    VM_FreeMemory(c2);
    VM_FreeMemory(c3);
    char buf[6] = {'a', 'b', 0, 'c', 'd', 'e'};
    EXPECT_EQ(String_BoundedLength(buf, 6), 2u);
    EXPECT_EQ(String_BoundedLength("abcdef", 4), 4u);
}

using RValueObjects = objtest::ObjectTest;

TEST_F(RValueObjects, StructAndMethodKindNames) {
    RValue s, m;
    RValue_InitStruct(&s);
    RValue_InitScriptRef(&m);
    EXPECT_STREQ(RValue_KindName(&s), "struct");
    EXPECT_STREQ(RValue_KindName(&m), "method");
    EXPECT_EQ(s.pObj->m_objectKind, OBJECT_KIND_DEFAULT);
    EXPECT_EQ(m.pObj->m_objectKind, OBJECT_KIND_SCRIPTREF);

    // A method bound to a struct keeps it as its bound self.
    RValue bound;
    RValue_InitMethod(&bound, nullptr, s.pObj);
    auto* ref = static_cast<CScriptRef*>(bound.pObj);
    EXPECT_EQ(ref->m_boundSelf.Kind(), (uint32_t)VALUE_OBJECT);
    EXPECT_EQ(ref->m_boundSelf.pObj, s.pObj);
}

// Many threads dropping references to one string while the main thread takes
// new ones: the counts must not lose updates (run under TSan as well).
TEST(RValue, ConcurrentReleaseKeepsCountsExact) {
    RValue src;
    RValue_InitUndefined(&src);
    RValue_SetString(&src, "shared across threads");
    constexpr int kPerThread = 20000;
    std::vector<RValue> copies(4 * kPerThread);
    for (auto& c : copies) RValue_Copy(&c, &src);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) RValue_Release(&copies[t * kPerThread + i]);
        });
    std::vector<RValue> more(kPerThread);
    for (auto& c : more) RValue_Copy(&c, &src);
    for (auto& th : threads) th.join();
    EXPECT_EQ(src.pString->refCount.load(), 1 + kPerThread);
    for (auto& c : more) RValue_Release(&c);
    EXPECT_EQ(src.pString->refCount.load(), 1);
    RValue_Release(&src);
}

}  // namespace

namespace {

// The character facts kept for a long text describe that text: a record
// freed and a new one (likely at the same address, with a text of the same
// length) get their own; malformed sequences and a cut-off last character
// make a text not well-formed.
TEST(RValue, StringFactsFollowTheRecord) {
    const std::string eacute = "\xC3\xA9";
    struct Case {
        std::string text;
        bool ascii, wellFormed;
        int64_t chars;
    };
    std::string mixed;
    while (mixed.size() < 600) mixed += "ab" + eacute + "\xE2\x82\xAC\xF0\x9F\x98\x80";  // 2 + 1 + 1 + 1 chars in 11 bytes
    const std::vector<Case> cases = {
        {std::string(600, 'x'), true, true, 600},
        {mixed, false, true, (int64_t)(mixed.size() / 11 * 5)},
        {mixed.substr(0, mixed.size() - 1), false, false, 0},
        {"\x80" + mixed.substr(1), false, false, 0},
        {std::string(300, 'x') + "\xF8\x80\x80\x80\x80" + std::string(300, 'x'), false, false, 0},
        {std::string(300, 'x') + "\xC3" + std::string(300, 'x'), false, false, 0},
    };
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) {
            RValue v;
            RValue_InitStringN(&v, c.text.data(), (uint32_t)c.text.size());
            for (int ask = 0; ask < 2; ask++) {
                StringFacts f = String_Facts(v.pString);
                EXPECT_EQ(f.ascii, c.ascii) << &c - cases.data();
                EXPECT_EQ(f.wellFormed, c.wellFormed) << &c - cases.data();
                if (c.wellFormed) {
                    EXPECT_EQ(f.chars, c.chars) << &c - cases.data();
                }
            }
            RValue_Release(&v);
        }
    }
    EXPECT_EQ(UTF8_CountChars(mixed.data(), mixed.data() + 11), 5);
    EXPECT_EQ(UTF8_CountChars(mixed.data() + 3, mixed.data() + 3), 0);
}

}  // namespace

// Concatenation measures by the stored lengths (embedded NULs kept, null
// records empty); appending in place happens only to a string its caller
// alone holds, survives growth past many block sizes (including appending a
// string to itself) and drops the character facts kept for the old text.
TEST(RValue, ConcatAndAppendInPlace) {
    MemoryManager::Init();
    RValue a, b;
    RValue_InitStringN(&a, "x\0y", 3);
    RValue_InitString(&b, "\xc3\xa9");
    SharedString* c = SharedString_Concat(a.pString, b.pString);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->Text(), c->Length()), std::string("x\0y\xc3\xa9", 5));
    EXPECT_EQ(c->Text()[5], 0);
    SharedString* e = SharedString_Concat(nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Length(), 0);
    EXPECT_STREQ(e->Text(), "");

    // Shared or borrowed: refused, nothing changed.
    SharedString_AddRef(c);
    EXPECT_FALSE(SharedString_AppendInPlace(c, "z", 1));
    SharedString_Release(c);
    RValue borrowed;
    RValue_InitBorrowedString(&borrowed, "lit");
    EXPECT_FALSE(SharedString_AppendInPlace(borrowed.pString, "z", 1));
    EXPECT_STREQ(RValue_StringText(&borrowed), "lit");

    // Alone: the facts follow the new text.
    EXPECT_EQ(String_Facts(c).chars, 4);
    ASSERT_TRUE(SharedString_AppendInPlace(c, "\xe2\x82\xac", 3));
    EXPECT_EQ(String_Facts(c).chars, 5);
    std::string want(c->Text(), c->Length());
    for (int i = 0; i < 14; i++) {
        ASSERT_TRUE(SharedString_AppendInPlace(c, c->Text(), (uint32_t)c->Length()));  // itself
        want += want;
        ASSERT_TRUE(SharedString_AppendInPlace(e, "ab", 2));
    }
    EXPECT_EQ(std::string(c->Text(), c->Length()), want);
    EXPECT_EQ(c->Text()[c->Length()], 0);
    EXPECT_EQ(e->Length(), 28);
    std::string ab;
    for (int i = 0; i < 14; i++) ab += "ab";
    EXPECT_STREQ(e->Text(), ab.c_str());
    SharedString_Release(c);
    SharedString_Release(e);
    RValue_Free(&a);
    RValue_Free(&b);
    RValue_Free(&borrowed);
}

// Short strings keep their text in the record's own block, longer ones in a
// block of their own: texts of every length around that limit, made by copy
// and by concatenation, then appended to (from outside and from themselves)
// until they move out, keep their bytes and their terminating NUL.
TEST(RValue, StringLengthsAroundTheInlineLimit) {
    MemoryManager::Init();
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 200u, 479u, 480u, 481u, 482u, 1000u}) {
        std::string text;
        for (uint32_t i = 0; i < len; i++) text += char('a' + i % 26);
        RValue v;
        RValue_InitStringN(&v, text.data(), len);
        ASSERT_NE(v.pString, nullptr);
        EXPECT_EQ(std::string(v.pString->Text(), v.pString->Length()), text) << len;
        EXPECT_EQ(v.pString->Text()[len], 0) << len;
        RValue half;
        RValue_InitStringN(&half, text.data(), len / 2);
        RValue rest;
        RValue_InitStringN(&rest, text.data() + len / 2, len - len / 2);
        SharedString* joined = SharedString_Concat(half.pString, rest.pString);
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(std::string(joined->Text(), joined->Length()), text) << len;
        std::string want = text;
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(SharedString_AppendInPlace(joined, "xyz", 3));
            want += "xyz";
            ASSERT_TRUE(SharedString_AppendInPlace(joined, joined->Text() + 1, (uint32_t)joined->Length() / 3));
            want += want.substr(1, want.size() / 3);
            EXPECT_EQ(std::string(joined->Text(), joined->Length()), want) << len << " " << i;
            EXPECT_EQ(joined->Text()[joined->Length()], 0);
        }
        SharedString_Release(joined);
        RValue_Free(&v);
        RValue_Free(&half);
        RValue_Free(&rest);
    }
}
