// Data-structure builtins end to end from bytecode: handles and their reuse,
// map keys and order, nested destroys, lists, stacks, queues, priority
// queues, grids and the save texts of every kind.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScriptTestUtil.h"
#include "core/Builtin_Fast.h"
#include "core/GC.h"
#include "core/Random.h"
#include "data/DS_AsyncMap.h"
#include "core/Support_Stream.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "vm/VMBuffer.h"

namespace {

// One script and the exact text Run must give back. Every printed value ends in '|', runtime
// messages appear in the text as they are, and a raised error appears as "E:" followed by its
// message, so one string checks values, warnings and errors together.
struct Case {
    const char* statements;
    const char* expected;
};

// The structures and the comparison precision are global state rather than part of one script run,
// so the fixture clears the structures on both sides of a test. Without that, handle numbers would
// depend on which tests ran before.
class DsTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        DS_FreeAll();
        // Some tests change the precision and it outlives the script that set it, so each test
        // starts again from 1e-08.
        DS_SetPrecision(1e-08);
    }
    void TearDown() override {
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    // Structures are freed before every case so that handles count from 0 again, which expected
    // texts such as "LIST 0 index is negative" rely on. The precision is not reset between cases,
    // so a case that changes it belongs at the end of its list.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            DS_FreeAll();
            EXPECT_EQ(Run(c.statements), c.expected) << c.statements;
        }
    }
};

// Each kind has its own table of slots, and a handle is just a slot number with a kind. A list
// destroyed in slot 0 leaves that slot for the next list, so the old handle then reads the new
// list's 7. In ds_exists the kind numbers seen here are 1 for maps and 2 for lists; 7 names no
// kind and gives 0.
TEST_F(DsTest, HandlesReuseTheLowestSlotAndStaleHandlesAlias) {
    Check({
        {"g.a = ds_list_create(); ds_list_destroy(g.a); g.b = ds_list_create(); ds_list_add(g.b, 7);"
         "print(ds_list_find_value(g.a, 0)); print(ds_exists(g.a, 2))",
         "7|1|"},
        {"g.a = ds_list_create(); ds_list_destroy(g.a); print(ds_exists(g.a, 2)); print(ds_exists(0, 7))", "0|0|"},
        {"g.m = ds_map_create(); print(ds_exists(g.m, 2)); print(ds_exists(g.m, 1)); print(ds_exists(0, 1))",
         "0|1|1|"},
        // Lists and maps tolerate a second destroy; stacks raise.
        {"g.a = ds_list_create(); ds_list_destroy(g.a); ds_list_destroy(g.a); print(1)", "1|"},
        {"g.s = ds_stack_create(); ds_stack_destroy(g.s); ds_stack_destroy(g.s)",
         "E:ds_stack_destroy argument 1 invalid reference to (ds_stack) - requested 0 max is 1"},
        {"g.l = ds_list_create(); ds_stack_size(g.l)",
         "E:ds_stack_size argument 1 incorrect type (ds_list) expecting a ds_stack"},
        {"ds_set_precision(-0.5); g.p = ds_priority_create(); ds_priority_add(g.p, 'a', 1); "
         "print(ds_priority_find_priority(g.p, 'a'))",
         "1|"},
    });
}

// A real key is compared exactly, without the precision: 5 and 5.0 are one key and the second add
// returns 0 and keeps 'a', while 0.3 and 0.30000000000000004 are two keys although they differ by
// far less than 1e-08. The string '5' is a third sort of key, separate from the number.
TEST_F(DsTest, MapKeysHashByValueAndIterateByBucket) {
    // ds_map_set_post returns the value held before the call, or the new value when the key was
    // absent, hence 3 and then 3 again. Copying a map onto itself empties it, and so does reading
    // a text that does not parse. In the colon text, 41 is the hex code of 'A' and
    // 3FF0000000000000 holds the bits of 1.0.
    Check({
        {"g.m = ds_map_create(); ds_map_add(g.m, 5, 'a'); print(ds_map_add(g.m, 5.0, 'b')); "
         "print(ds_map_add(g.m, '5', 'c')); print(ds_map_size(g.m)); print(ds_map_find_value(g.m, 5))",
         "0|1|2|a|"},
        {"g.m = ds_map_create(); ds_map_add(g.m, 0.3, 1); print(ds_map_add(g.m, 0.30000000000000004, 2)); print(ds_map_size(g.m))", "1|2|"},
        {"g.m = ds_map_create(); print(ds_map_set_post(g.m, 'k', 3)); print(ds_map_set_post(g.m, 'k', 4))", "3|3|"},
        {"g.m = ds_map_create(); print(ds_map_write(g.m))", "9301000000000000|"},
        {"g.m = ds_map_create(); print(ds_map_find_first(g.m)); print(ds_map_keys_to_array(g.m))",
         "undefined|undefined|"},
        {"g.m = ds_map_create(); ds_map_add(g.m, 'x', 1); print(ds_map_keys_to_array(g.m, [8, 9]))",
         "[ 8,9,\"x\" ]|"},
        {"g.m = ds_map_create(); ds_map_add(g.m, 'x', 1); ds_map_copy(g.m, g.m); print(ds_map_size(g.m))", "0|"},
        {"g.m = ds_map_create(); ds_map_read(g.m, '1:41:3FF0000000000000'); print(ds_map_find_value(g.m, 'A'))",
         "1|"},
        {"g.m = ds_map_create(); ds_map_add(g.m, 1, 1); ds_map_read(g.m, 'x'); print(ds_map_size(g.m))", "0|"},
        {"g.m = ds_map_create(); ds_map_set(g.m, [1], 2)", ""},
    });
}

// The order scripts see: buckets by CRC-32 of the key, then insertion order.
// ds_map_find_value reached through the fused call (its fast form reading
// the handle and key in place) and through the plain pushes and call: the
// same answers for every key and value kind, the same errors for handles
// that name no map, and a whole-number key seen again after the map changed.
TEST_F(DsTest, MapFindValueFusedAndPlainAgree) {
    // The map holds a string, a number, an array and a reference to itself, under whole,
    // fractional and string keys, so one setup serves hits of several kinds as well as misses. The
    // list exists to be passed where a map is expected.
    const char* setup =
        "g.m = ds_map_create(); ds_map_add(g.m, 1, 'one'); ds_map_add(g.m, 2.5, 2); ds_map_add(g.m, 'k', [7, 8]); "
        "ds_map_add(g.m, 3, g.m); ds_map_add(g.m, 0, 'zero'); g.l = ds_list_create(); ";
    // Entries 0 and 3 are picked by position for the spelled-out answers at the end of the test,
    // so a new program should go after them or those indexes must move too.
    const char* lookups[] = {
        "print(ds_map_find_value(g.m, 1)); print(ds_map_find_value(g.m, 2.5)); print(ds_map_find_value(g.m, 'k'))",
        "print(ds_map_find_value(g.m, 4)); print(ds_map_find_value(g.m, 'none')); print(ds_map_find_value(g.m, 3))",
        "print(ds_map_find_value(g.m, 0)); print(ds_map_find_value(g.m, -0)); print(ds_map_find_value(g.m, true))",
        "print(ds_map_find_value(g.m, 1)); ds_map_delete(g.m, 1); print(ds_map_find_value(g.m, 1)); "
        "ds_map_set(g.m, 1, 'again'); print(ds_map_find_value(g.m, 1)); ds_map_clear(g.m); print(ds_map_find_value(g.m, 1))",
        "print(ds_map_find_value(0, 1)); ds_map_destroy(g.m); print(ds_map_find_value(g.m, 1))",
        "print(ds_map_find_value(g.l, 1))",
        "print(ds_map_find_value(g.m, undefined))",
        "print(ds_map_exists(g.m, 1)); print(ds_map_exists(g.m, 'k')); print(ds_map_exists(g.m, 9)); "
        "print(ds_map_exists(g.m, -0)); print(ds_map_exists(g.m, undefined)); print(ds_map_exists(g.l, 1))",
    };
    for (const char* l : lookups) {
        const std::string prog = std::string(setup) + l;
        // Both runs must hand out the same handle numbers: looking up key 3 prints the map's own
        // reference, number included, so a leftover map from the first run would make the texts
        // differ.
        DS_FreeAll();
        g_VMFuse = false;
        const std::string plain = Run(prog);
        DS_FreeAll();
        g_VMFuse = true;
        EXPECT_EQ(Run(prog), plain) << l;
    }
    DS_FreeAll();
    g_VMFuse = true;
    // Agreement alone would also hold if both paths were wrong in the same way, so two programs
    // are checked against literal answers. The second run gets a new map slot because nothing is
    // freed in between, which is harmless as neither program prints a handle.
    EXPECT_EQ(Run(std::string(setup) + lookups[0]), "one|2|[ 7,8 ]|");
    EXPECT_EQ(Run(std::string(setup) + lookups[3]), "one|undefined|again|undefined|");
}

// The fast forms of ds_map_find_value and ds_map_exists against their
// handlers, on a map read over and over (so its number cache answers the
// whole keys), every kind of stored value, keys the cache never holds, a
// precision change, and handles that name no map: a form that answers
// gives the handler's very value; one that declines writes nothing.
TEST_F(DsTest, MapFastFormsAnswerAsTheirHandlers) {
    auto fn = [](const char* name) {
        int32_t f = -1;
        EXPECT_TRUE(Builtin_Find(name, &f)) << name;
        return f;
    };
    // Runs the ordinary handler by name, without any script. The result belongs to the caller,
    // which passes it to drop when it is not needed.
    auto call = [&](const char* name, std::vector<RValue> args) {
        RValue r;
        RValue_InitUndefined(&r);
        Builtin_Call(fn(name), r, nullptr, nullptr, (int32_t)args.size(), args.data());
        return r;
    };
    auto drop = [](RValue r) { RValue_Free(&r); };
    auto real = [](double d) {
        RValue v;
        RValue_InitReal(&v, d);
        return v;
    };
    auto text = [](const char* t) {
        RValue v;
        RValue_InitString(&v, t);
        return v;
    };
    RValue m = call("ds_map_create", {}), other = call("ds_map_create", {}), list = call("ds_list_create", {});
    std::vector<RValue> owned;  // strings and arrays made here, freed at the end
    // Keys 0 to 99 take their kind of value from i % 8, so key 1 holds "v1", key 5 a nested map,
    // key 6 a nested list and key 7 an array. The check on string ownership further down depends
    // on key 1 holding "v1".
    for (int i = 0; i < 100; ++i) {
        RValue v;
        switch (i % 8) {
        case 0: v = real(i * 1.5); break;
        case 1: v = text(("v" + std::to_string(i)).c_str()); break;
        case 2: RValue_InitInt64(&v, i); break;
        case 3: RValue_InitBool(&v, i & 1); break;
        case 4: RValue_InitUndefined(&v); break;
        // The nested kinds are added by their own builtins, which mark the entry as a map or list.
        // The continue skips the common tail, because v was never set on these two paths and must
        // be neither stored nor freed.
        case 5: drop(call("ds_map_add_map", {m, real(i), other})); continue;
        case 6: drop(call("ds_map_add_list", {m, real(i), list})); continue;
        default: RValue_InitArray(&v, Array_Create()); break;
        }
        owned.push_back(v);
        drop(call("ds_map_add", {m, real(i), v}));
    }
    // These keys lie outside the run of small whole numbers: a fraction, a negative, one too large
    // for 32 bits, and strings. The string "5" sits beside the number 5 with a different value, so
    // mixing up the two kinds would show.
    for (auto [k, v] : {std::pair{real(2.5), text("frac")}, {real(-1), text("neg")}, {real(1e12), text("big")},
                        {text("k"), real(7)}, {text("5"), text("five")}}) {
        drop(call("ds_map_add", {m, k, v}));
        owned.push_back(k);
        owned.push_back(v);
    }
    // With the two maps above in slots 0 and 1, this one takes slot 2 and leaves it empty. The
    // handle is kept both as a stale handle for the comparison and for the slot reuse check later.
    RValue destroyed = call("ds_map_create", {});
    drop(call("ds_map_destroy", {destroyed}));
    RValue beyond;
    // Slot 1000 is far past the three maps made so far, which tests the bound on the slot number
    // rather than an empty slot within it.
    RValue_InitRef(&beyond, REFTYPE_DS_MAP, 1000);
    // These hold 5, 6 and true, numbers that also exist as real keys in the map, but in other
    // kinds. A fast form may decline them, but if it answers it must treat the kind as the handler
    // does.
    RValue int32Key, int64Key, boolKey;
    RValue_InitInt32(&int32Key, 5);
    RValue_InitInt64(&int64Key, 6);
    RValue_InitBool(&boolKey, true);
    std::vector<RValue> keys = {real(-0.0),           real(2.5),   real(-1),   real(1e12), real(NAN),
                                real(INFINITY),       real(4e9),   text("k"),  text("5"),  int32Key,
                                int64Key,             boolKey};
    // The map has whole keys up to 99, so 100 to 129 are misses and the fast forms are also
    // compared on absent keys.
    for (int i = 0; i < 130; ++i) keys.push_back(real(i));
    for (const RValue& k : keys)
        if (k.Kind() == VALUE_STRING) owned.push_back(k);
    // Besides the map under test there is an empty map, a list, the plain number 0 rather than a
    // reference, the emptied slot and a slot beyond the table.
    const std::vector<RValue> handles = {m, other, list, real(0), destroyed, beyond};

    // Payloads are compared as bits, not as numbers: -0 and 0 then count as different, and a NaN
    // matches itself. Strings are compared by their text, since equal strings need not share one
    // address.
    auto same = [](const RValue& a, const RValue& b) {
        if (a.kind != b.kind || a.flags != b.flags) return false;
        if (a.Kind() == VALUE_STRING) return std::strcmp(RValue_StringText(&a), RValue_StringText(&b)) == 0;
        return std::memcmp(&a.v64, &b.v64, 8) == 0;
    };
    // Counts how often each fast form answered. A form that declined every call would pass all the
    // comparisons, so the totals are checked after the loops.
    int answered[2] = {0, 0};
    const char* names[2] = {"ds_map_find_value", "ds_map_exists"};
    // The same lookups run repeatedly so that later passes can be answered from what earlier ones
    // cached. The last pass comes after the precision change, when the caches must not give
    // outdated answers.
    for (int pass = 0; pass < 4; ++pass) {
        if (pass == 3) DS_SetPrecision(0.75);  // every cached answer is stale now
        for (int which = 0; which < 2; ++which) {
            const int32_t f = fn(names[which]);
            // Form numbers start at 1, and a handler without a fast form does not give a positive
            // one, so the number is checked first and the table is then indexed with form - 1.
            const int32_t form = Builtin_FastFormNumber(g_BuiltinTable.entries[f].handler);
            ASSERT_GT(form, 0) << names[which];
            const BuiltinFastForm fast = g_BuiltinFastForms[form - 1].fast;
            for (const RValue& h : handles)
                for (const RValue& k : keys) {
                    const RValue* args[2] = {&h, &k};
                    RValue fr;
                    RValue_InitUndefined(&fr);
                    // Declining is allowed for any arguments, because the handler can then do the
                    // work. What matters is that the result is still undefined with a zero
                    // payload, so a half-written answer is caught here.
                    if (!fast(&fr, 2, args)) {
                        EXPECT_EQ(fr.kind, (uint32_t)VALUE_UNDEFINED) << names[which];
                        EXPECT_EQ(fr.v64, 0);
                        continue;
                    }
                    ++answered[which];
                    RValue hr;
                    RValue_InitUndefined(&hr);
                    RValue a[2] = {h, k};
                    // The handler reports bad handles by throwing. Catching it here turns a handle
                    // that the fast form wrongly accepted into a test failure that names the
                    // builtin, and the loop goes on to the other keys.
                    try {
                        Builtin_Call(f, hr, nullptr, nullptr, 2, a);
                    } catch (...) {
                        ADD_FAILURE() << names[which] << ": the fast form answered where the handler raises";
                    }
                    EXPECT_TRUE(same(fr, hr)) << names[which] << " pass " << pass << " key kind " << k.Kind()
                                              << " key " << k.val << " handle " << h.v64;
                    // Both calls produced a result of their own, so each is released; for strings
                    // that means one reference per call.
                    RValue_Free(&fr);
                    RValue_Free(&hr);
                }
        }
    }
    // Every plain lookup of the map itself was answered (arrays decline).
    EXPECT_GT(answered[0], 4 * 100);
    // Of the whole keys 0 to 129, twelve hold arrays (7, 15, up to 95), leaving 118 per pass for
    // ds_map_find_value. ds_map_exists returns no stored value, so all 130 count for it. Over four
    // passes both limits leave a small margin.
    EXPECT_GT(answered[1], 4 * 120);
    // A whole key stored as a string value comes out with its own reference.
    {
        const RValue k = real(1), *args[2] = {&m, &k};
        RValue a, b;
        RValue_InitUndefined(&a);
        RValue_InitUndefined(&b);
        const BuiltinFastForm fast =
            g_BuiltinFastForms[Builtin_FastFormNumber(g_BuiltinTable.entries[fn(names[0])].handler) - 1].fast;
        // Two results are taken from the same entry. The first is freed and the entry deleted
        // before the second is read, so the second must not lean on either of them.
        ASSERT_TRUE(fast(&a, 2, args));
        ASSERT_TRUE(fast(&b, 2, args));
        EXPECT_STREQ(RValue_StringText(&a), "v1");
        RValue_Free(&a);
        drop(call("ds_map_delete", {m, real(1)}));
        EXPECT_STREQ(RValue_StringText(&b), "v1");
        RValue_Free(&b);
    }
    // A map made in the freed slot is what the old handle names now, fast
    // form or not, once its cache answers; destroyed again, the slot
    // declines to the handler.
    {
        RValue reused = call("ds_map_create", {});
        // The lowest free slot is the one emptied earlier, so the new map gets the same number.
        // The checks below go through the old handle and mean something only if this holds, hence
        // the ASSERT.
        ASSERT_EQ(reused.v64, destroyed.v64);
        drop(call("ds_map_add", {reused, real(3), real(33)}));
        const BuiltinFastForm fast =
            g_BuiltinFastForms[Builtin_FastFormNumber(g_BuiltinTable.entries[fn(names[0])].handler) - 1].fast;
        const RValue k = real(3), *args[2] = {&destroyed, &k};
        // Several lookups in a row cover both the first read of the new map and the repeated ones,
        // where a cache left from the slot's former map would give a wrong answer.
        for (int i = 0; i < 4; ++i) {
            RValue r;
            RValue_InitUndefined(&r);
            ASSERT_TRUE(fast(&r, 2, args));
            EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
            EXPECT_EQ(r.val, 33);
        }
        drop(call("ds_map_destroy", {reused}));
        RValue r;
        RValue_InitUndefined(&r);
        // Once the map is gone the form has to notice it on the very next call, even though it has
        // just answered this key four times through the same handle.
        EXPECT_FALSE(fast(&r, 2, args));
        EXPECT_EQ(r.kind, (uint32_t)VALUE_UNDEFINED);
    }
    DS_SetPrecision(1e-08);
    DS_FreeAll();
    for (RValue& v : owned) RValue_Free(&v);
}

// The fast form of ds_list_find_value against its handler: every kind of
// stored value, positions the handler converts its own way (fractions,
// negatives, -0, past 2^31, other kinds) and handles that name no list.
TEST_F(DsTest, ListFastFormAnswersAsItsHandler) {
    // The list gets seven values at positions 0 to 6, and position 5 is marked as a nested map so
    // that a flagged value is read too. Position 7 is the first one past the end.
    ASSERT_EQ(Run("g.l = ds_list_create(); g.m = ds_map_create(); g.gone = ds_list_create(); ds_list_destroy(g.gone);"
                  "ds_list_add(g.l, 1.5, 'two', [3], undefined, true, g.m, -0); ds_list_mark_as_map(g.l, 5)"),
              "");
    RValue l, m, gone;
    // The references are built by hand from the order of creation in the script above: list 0, map
    // 0, and list 1, which was destroyed. Creating the structures in another order would need
    // other numbers here.
    RValue_InitRef(&l, REFTYPE_DS_LIST, 0);
    RValue_InitRef(&m, REFTYPE_DS_MAP, 0);
    RValue_InitRef(&gone, REFTYPE_DS_LIST, 1);
    int32_t f = -1;
    ASSERT_TRUE(Builtin_Find("ds_list_find_value", &f));
    const int32_t form = Builtin_FastFormNumber(g_BuiltinTable.entries[f].handler);
    ASSERT_GT(form, 0);
    const BuiltinFastForm fast = g_BuiltinFastForms[form - 1].fast;
    std::vector<RValue> positions;
    // 4294967297 and -4294967295 would both become 1 if cut down to 32 bits, and 4294967296 would
    // become 0. A fast form that converted carelessly would read a real element where the handler
    // may do something else.
    for (double d : {-1.0, -0.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 100.0, 2.5, 0.999, 1e10, 4294967296.0,
                     4294967297.0, -4294967295.0, double(NAN), double(INFINITY)}) {
        RValue v;
        RValue_InitReal(&v, d);
        positions.push_back(v);
    }
    RValue i32, text;
    RValue_InitInt32(&i32, 1);
    RValue_InitString(&text, "1");
    positions.push_back(i32);
    positions.push_back(text);
    int answered = 0;
    for (const RValue* h : {&l, &m, &gone})
        for (const RValue& p : positions) {
            const RValue* args[2] = {h, &p};
            RValue fr, hr;
            RValue_InitUndefined(&fr);
            RValue_InitUndefined(&hr);
            if (!fast(&fr, 2, args)) {
                EXPECT_EQ(fr.kind, (uint32_t)VALUE_UNDEFINED);
                continue;
            }
            ++answered;
            RValue a[2] = {*h, p};
            try {
                Builtin_Call(f, hr, nullptr, nullptr, 2, a);
            } catch (...) {
                ADD_FAILURE() << "the fast form answered where the handler raises";
            }
            EXPECT_EQ(fr.kind, hr.kind) << p.val;
            EXPECT_EQ(fr.flags, hr.flags) << p.val;
            if (fr.Kind() == VALUE_STRING) EXPECT_STREQ(RValue_StringText(&fr), RValue_StringText(&hr));
            else EXPECT_EQ(fr.v64, hr.v64) << p.val;
            RValue_Free(&fr);
            RValue_Free(&hr);
        }
    // Positions 0..7 and 100 of the list (the array declines), -0 and 0.
    EXPECT_EQ(answered, 9);
    RValue_Free(&text);
}

// The fast forms of ds_map_set and ds_map_replace against their handlers:
// the same random changes made to one map through the forms (the handler
// where a form declines) and to another through the handlers leave the two
// maps with the same text and the same answers.
TEST_F(DsTest, MapChangeFastFormsChangeAsTheirHandlers) {
    ASSERT_EQ(Run("g.a = ds_map_create(); g.b = ds_map_create(); g.gone = ds_map_create(); ds_map_destroy(g.gone)"),
              "");
    // Map 0 is changed through the fast forms, map 1 through the handlers, and slot 2 is an
    // emptied one that no form may accept.
    RValue a, b, gone;
    RValue_InitRef(&a, REFTYPE_DS_MAP, 0);
    RValue_InitRef(&b, REFTYPE_DS_MAP, 1);
    RValue_InitRef(&gone, REFTYPE_DS_MAP, 2);
    struct Form {
        int32_t f;
        BuiltinFastForm fast;
    };
    // ASSERT macros cannot be used in a lambda that returns a value, so a missing form is recorded
    // with EXPECT and returned as a null pointer. The ASSERT after the array then stops the test
    // before the pointer could be called.
    auto formOf = [](const char* name) {
        Form form{-1, nullptr};
        EXPECT_TRUE(Builtin_Find(name, &form.f)) << name;
        const int32_t n = Builtin_FastFormNumber(g_BuiltinTable.entries[form.f].handler);
        EXPECT_GT(n, 0) << name;
        if (n > 0) form.fast = g_BuiltinFastForms[n - 1].fast;
        return form;
    };
    const Form forms[2] = {formOf("ds_map_set"), formOf("ds_map_replace")};
    ASSERT_TRUE(forms[0].fast && forms[1].fast);
    // The seed is fixed and the mt19937 sequence is set by the C++ standard, so a failing step
    // comes back with the same number on the next run.
    std::mt19937 rng(5);
    int answered = 0;
    for (int op = 0; op < 3000; ++op) {
        RValue key, value;
        // Only 40 numbers are drawn over 3000 steps, so most steps meet keys that are already
        // present and both adding and overwriting are exercised.
        const uint32_t r = rng() % 40;
        switch (rng() % 4) {
        case 0: RValue_InitString(&key, std::to_string(r).c_str()); break;
        case 1: RValue_InitInt32(&key, (int32_t)r); break;  // declines
        // Multiples of 7 become fractions, for example 14 turns into 14.5, so real keys include
        // ones that are not whole numbers.
        default: RValue_InitReal(&key, r % 7 == 0 ? r + 0.5 : double(r)); break;
        }
        // Most values are built from the step number, so an overwrite that did not happen leaves
        // an older number behind and shows in the map's text.
        switch (rng() % 6) {
        case 0: RValue_InitString(&value, ("v" + std::to_string(op)).c_str()); break;
        case 1: RValue_InitInt64(&value, op); break;
        case 2: RValue_InitUndefined(&value); break;
        case 3: RValue_InitArray(&value, Array_Create()); break;  // declines
        default: RValue_InitReal(&value, op * 0.5); break;
        }
        const Form& form = forms[rng() % 2];
        // About one step in fifty goes to the destroyed map. There the form must decline, and the
        // step is then applied to neither map, which keeps the two in step.
        const RValue* handle = rng() % 50 == 0 ? &gone : &a;
        const RValue* args[3] = {handle, &key, &value};
        RValue fr, hr;
        RValue_InitUndefined(&fr);
        RValue_InitUndefined(&hr);
        if (form.fast(&fr, 3, args)) {
            ++answered;
            EXPECT_NE(handle, &gone);
        } else {
            EXPECT_EQ(fr.kind, (uint32_t)VALUE_UNDEFINED);
            // When the form declines, the handler makes the change on the first map, just as a
            // script call would fall back. Skipping this would make the maps drift apart for
            // reasons that have nothing to do with the fast forms.
            if (handle == &a) {
                RValue same[3] = {a, key, value};
                Builtin_Call(form.f, fr, nullptr, nullptr, 3, same);
            }
        }
        // The second map receives the same key and value through the handler, and the two return
        // values must agree as well as the maps.
        if (handle == &a) {
            RValue other[3] = {b, key, value};
            Builtin_Call(form.f, hr, nullptr, nullptr, 3, other);
            EXPECT_EQ(fr.kind, hr.kind);
            EXPECT_EQ(fr.v64, hr.v64);
        }
        RValue_Free(&fr);
        RValue_Free(&hr);
        RValue_Free(&key);
        RValue_Free(&value);
        // Writing out both maps is slow next to one change, so the texts are compared at every
        // 500th step and at the last one. The text lists entries in map order, so a difference in
        // order fails too.
        if (op % 500 == 0 || op == 2999) {
            const std::string texts = Run("print(ds_map_write(g.a)); print(ds_map_size(g.a))"),
                              expected = Run("print(ds_map_write(g.b)); print(ds_map_size(g.b))");
            ASSERT_EQ(texts, expected) << op;
            // Two empty maps would also compare equal, so after the first step the text must have
            // some real length.
            ASSERT_GT(texts.size(), op ? 100u : 0u);
        }
    }
    EXPECT_GT(answered, 1000);
}

TEST_F(DsTest, MapOrderFollowsBucketsThenInsertion) {
    // The map is made with four buckets and then given eight entries. The expected order uses the
    // lowest two bits of the hash, which is right only while the map keeps four buckets at this
    // load.
    CDS_Map m(4);
    std::vector<std::string> keys = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
    // With a null text the number is stored as the value; the large map further down reads its
    // numbers back the same way.
    for (const auto& k : keys) m.AddStringOrReal(k.c_str(), nullptr, 1);
    std::vector<std::pair<uint32_t, size_t>> want;
    for (size_t i = 0; i < keys.size(); ++i) {
        RValue k;
        RValue_InitString(&k, keys[i].c_str());
        want.push_back({CDS_Map::KeyHash(&k) & 3u, i});
        RValue_Free(&k);
    }
    // Sorting looks at the bucket alone, and stable_sort keeps equal elements in their original
    // order, which here is the order of insertion.
    std::stable_sort(want.begin(), want.end(), [](auto a, auto b) { return a.first < b.first; });
    size_t i = 0;
    for (CDS_Map::Node* n = m.First(); n; n = m.Next(n), ++i)
        EXPECT_STREQ(RValue_StringText(&n->key), keys[want[i].second].c_str());
    EXPECT_EQ(i, keys.size());
    // A map made after others were destroyed (their bucket arrays are
    // reused) holds only its own entries, in its own order.
    for (int round = 0; round < 3; ++round) {
        // The discarded maps use other keys ("alphax" and so on) and the value 2, so an entry left
        // over in a reused bucket array would turn up in the walk of the fresh map.
        auto* gone = new CDS_Map(4);
        for (const auto& k : keys) gone->AddStringOrReal((k + "x").c_str(), nullptr, 2);
        delete gone;
    }
    CDS_Map fresh(4);
    EXPECT_EQ(fresh.First(), nullptr);
    for (const auto& k : keys) fresh.AddStringOrReal(k.c_str(), nullptr, 1);
    i = 0;
    for (CDS_Map::Node* n = fresh.First(); n; n = fresh.Next(n), ++i)
        ASSERT_STREQ(RValue_StringText(&n->key), keys[want[i].second].c_str());
    EXPECT_EQ(i, keys.size());
    // Thousands of keys in one bucket are still found.
    CDS_Map one(1);
    // One bucket turns every lookup into a walk of a single chain of 5000 entries. Each key is
    // stored with its own number, so finding the wrong node would show in the value.
    for (int k = 0; k < 5000; ++k) one.AddStringOrReal(std::to_string(k).c_str(), nullptr, k);
    RValue key;
    RValue_InitString(&key, "4321");
    ASSERT_NE(one.Find(&key), nullptr);
    EXPECT_EQ(one.Find(&key)->value.val, 4321);
    RValue_Free(&key);
}

// Marks on the entries lead a destroy from one structure into the next, and they may form a ring.
// Deleting a key does not follow them: after ds_map_delete the list lives on, while clearing or
// destroying the container takes the nested structures with it.
TEST_F(DsTest, NestedStructuresAreDestroyedOnceEach) {
    Check({
        // map -> list -> same map: one destroy each, no double free.
        {"g.m = ds_map_create(); g.l = ds_list_create(); ds_map_add_list(g.m, 'l', g.l); ds_list_add(g.l, g.m);"
         "ds_list_mark_as_map(g.l, 0); ds_map_destroy(g.m); print(ds_exists(g.l, 2)); print(ds_exists(g.m, 1))",
         "0|0|"},
        {"g.m = ds_map_create(); g.l = ds_list_create(); ds_map_add_list(g.m, 'l', g.l); ds_map_delete(g.m, 'l');"
         "ds_map_destroy(g.m); print(ds_exists(g.l, 2))",
         "1|"},
        // A copy keeps the mark; destroying both frees the list once and
        // never the newer list that took its slot.
        {"g.a = ds_map_create(); g.b = ds_map_create(); g.l = ds_list_create(); ds_map_add_list(g.a, 'l', g.l);"
         "ds_map_copy(g.b, g.a); print(ds_map_is_list(g.b, 'l')); ds_map_destroy(g.a); g.n = ds_list_create();"
         "ds_map_destroy(g.b); print(ds_exists(g.n, 2))",
         "1|1|"},
        // Clearing reaches every nested list, whichever is walked last; the map
        // then takes entries again (and an empty one clears and goes quietly).
        {"g.m = ds_map_create(); "
         "g.l0 = ds_list_create(); ds_map_add_list(g.m, 'a', g.l0); "
         "g.l1 = ds_list_create(); ds_map_add_list(g.m, 'b', g.l1); "
         "g.l2 = ds_list_create(); ds_map_add_list(g.m, 'c', g.l2); "
         "g.l3 = ds_list_create(); ds_map_add_list(g.m, 'd', g.l3); "
         "g.l4 = ds_list_create(); ds_map_add_list(g.m, 'e', g.l4); "
         "g.l5 = ds_list_create(); ds_map_add_list(g.m, 'f', g.l5); "
         "ds_map_clear(g.m); print(ds_exists(g.l0, 2)); print(ds_exists(g.l1, 2)); print(ds_exists(g.l2, 2));"
         "print(ds_exists(g.l3, 2)); print(ds_exists(g.l4, 2)); print(ds_exists(g.l5, 2));"
         "print(ds_map_size(g.m)); ds_map_add(g.m, 'x', 3); print(ds_map_find_value(g.m, 'x'));"
         "g.e = ds_map_create(); ds_map_clear(g.e); print(ds_map_find_last(g.e)); ds_map_destroy(g.e); print(ds_exists(g.e, 1))",
         "0|0|0|0|0|0|0|3|undefined|0|"},
        {"g.l = ds_list_create(); g.m = ds_map_create(); ds_list_add(g.l, g.m); print(ds_list_mark_as_map(g.l, 0));"
         "print(ds_list_is_map(g.l, 0)); print(ds_list_is_list(g.l, 0)); ds_list_clear(g.l); print(ds_exists(g.m, 1))",
         "ref ds_map 0|1|0|0|"},
    });
}

// Inserting at the size appends, while inserting past it or at a negative position is ignored.
// Setting position 3 of a new list makes its size 4 with 0 in the gap, but after ds_list_clear the
// same gap reads undefined. A negative position only prints a message in ds_list_set and raises in
// ds_list_set_pre.
TEST_F(DsTest, ListPositionsAndTexts) {
    // ds_list_find_index finds the number 5 when asked for '5', unlike a map, which keeps the two
    // apart. Sorting with false puts the largest first, so the text has 3, 2, 1: each is a zero
    // kind word and eight little-endian bytes, 3 being 0000000000000840.
    Check({
        {"g.l = ds_list_create(); ds_list_add(g.l, 1, 2, 3); print(ds_list_size(g.l))", "3|"},
        {"g.l = ds_list_create(); ds_list_add(g.l, 1); ds_list_insert(g.l, 1, 2); ds_list_insert(g.l, 3, 9);"
         "ds_list_insert(g.l, -1, 9); print(ds_list_size(g.l))",
         "2|"},
        {"g.l = ds_list_create(); ds_list_set(g.l, 3, 'x'); print(ds_list_size(g.l)); print(ds_list_find_value(g.l, 1))",
         "4|0|"},
        {"g.l = ds_list_create(); ds_list_add(g.l, 1, 2, 3, 4, 5); ds_list_clear(g.l); ds_list_set(g.l, 3, 'x');"
         "print(ds_list_find_value(g.l, 1))",
         "undefined|"},
        {"g.l = ds_list_create(); ds_list_set(g.l, -1, 1)", "LIST 0 index is negative (-1)\n"},
        {"g.l = ds_list_create(); ds_list_set_pre(g.l, -1, 1)", "E:DS_LIST index is negative (-1)\n"},
        {"g.l = ds_list_create(); ds_list_replace(g.l, 0, 1)",
         "E:ds_list_replace :: Trying to access an out-of-bounds index [| 0]"},
        {"g.l = ds_list_create(); ds_list_add(g.l, 5.0); print(ds_list_find_index(g.l, '5'))", "0|"},
        {"g.l = ds_list_create(); ds_list_add(g.l, 3, 1, 2); ds_list_sort(g.l, false); print(ds_list_write(g.l))",
         "2F0100000300000000000000000000000000084000000000000000000000004000000000000000000000F03F|"},
        {"g.l = ds_list_create(); print(ds_list_write(g.l))", "2F01000000000000|"},
    });
}

// Every kind's text reads back into the same text; a second read of a text
// of another kind, or of a count the text cannot hold, changes nothing.
TEST_F(DsTest, SaveTextsRoundTrip) {
    // Each program prints the text of the original first and the text of the copy second, since
    // the loop compares those two fields. The queue program must stay at index 3, where it is run
    // again below. The grid is read into a smaller one, so reading has to take over the size as
    // well.
    const char* fill[] = {
        "g.a = ds_list_create(); ds_list_add(g.a, 1, 'a', undefined, [2, 'b'], true); g.w = ds_list_write(g.a);"
        "g.b = ds_list_create(); ds_list_read(g.b, g.w); print(g.w); print(ds_list_write(g.b))",
        "g.a = ds_map_create(); ds_map_add(g.a, 'k', [1]); ds_map_add(g.a, 2, 'v'); g.w = ds_map_write(g.a);"
        "g.b = ds_map_create(); ds_map_read(g.b, g.w); print(g.w); print(ds_map_write(g.b))",
        "g.a = ds_stack_create(); ds_stack_push(g.a, 1, 'x'); g.w = ds_stack_write(g.a);"
        "g.b = ds_stack_create(); ds_stack_read(g.b, g.w); print(g.w); print(ds_stack_write(g.b))",
        "g.a = ds_queue_create(); ds_queue_enqueue(g.a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);"
        "ds_queue_dequeue(g.a); g.w = ds_queue_write(g.a); g.b = ds_queue_create(); ds_queue_read(g.b, g.w);"
        "print(g.w); print(ds_queue_write(g.b)); print(ds_queue_size(g.b))",
        "g.a = ds_priority_create(); ds_priority_add(g.a, 'x', 2); ds_priority_add(g.a, 'y', 1);"
        "g.w = ds_priority_write(g.a); g.b = ds_priority_create(); ds_priority_read(g.b, g.w); print(g.w);"
        "print(ds_priority_write(g.b))",
        "g.a = ds_grid_create(2, 2); ds_grid_set(g.a, 1, 1, 'z'); g.w = ds_grid_write(g.a); g.b = ds_grid_create(1, 1);"
        "ds_grid_read(g.b, g.w); print(g.w); print(ds_grid_write(g.b))",
    };
    for (const char* f : fill) {
        DS_FreeAll();
        const std::string out = Run(f);
        const size_t bar = out.find('|');
        // A raised error would usually leave no printed field at all, and showing the whole output
        // then tells more than a failed comparison.
        ASSERT_NE(bar, std::string::npos) << out;
        const std::string first = out.substr(0, bar);
        const std::string rest = out.substr(bar + 1);
        EXPECT_EQ(rest.substr(0, rest.find('|')), first) << f;
    }
    // The queue text keeps the slots before the head: end 17, head 1, 32 slots.
    DS_FreeAll();
    const std::string q = Run(fill[3]);
    EXPECT_EQ(q.substr(0, 32), "CB000000110000000100000020000000");
    EXPECT_NE(q.find("|16|"), std::string::npos);
    // FFFFFF7F is 0x7FFFFFFF entries in a text that holds none. The queue text has end 1 and head
    // 5, the grid text a width of -1, and the stack is given 93010000, which is the tag of a map.
    // In each case the structure keeps what it had.
    Check({
        // Counts beyond the text, a head past the end, negative sizes: refused, nothing lost.
        {"g.l = ds_list_create(); ds_list_add(g.l, 1); ds_list_read(g.l, '2F010000FFFFFF7F'); print(ds_list_size(g.l))",
         "1|"},
        {"g.q = ds_queue_create(); ds_queue_enqueue(g.q, 1); ds_queue_read(g.q, 'CB000000010000000500000001000000000000000000000000000000');"
         "print(ds_queue_size(g.q))",
         "1|"},
        {"g.g = ds_grid_create(1, 1); ds_grid_read(g.g, '5B020000FFFFFFFF01000000'); print(ds_grid_width(g.g))", "1|"},
        {"g.s = ds_stack_create(); ds_stack_push(g.s, 4); ds_stack_read(g.s, '93010000'); print(ds_stack_top(g.s))",
         "4|"},
    });
}

// An old map text (tag 401) gives every kind but reals, strings and arrays
// a zero payload: two vector keys are two keys (vectors never compare equal).
// The writer gives them no payload either, so they read back as undefined
// and the second is a repeat of the first, dropped as any repeated key is.
TEST_F(DsTest, MapKeysWrittenWithoutPayloadReadBackAsOneUndefinedKey) {
    // Tag 0x191 is 401 and the count is 2. Each entry is the bare kind word 4 as key, then a zero
    // kind word and a real as value, 1.0 for the first and 2.0 for the second.
    const std::string text = "91010000" "02000000"
                             "04000000" "00000000" "000000000000F03F"
                             "04000000" "00000000" "0000000000000040";
    // The first map has both keys. Writing it and reading it back reports each key once per
    // direction and leaves a single undefined key with the value 1, since the first entry wins. A
    // further round trip keeps that one entry and prints no more messages.
    EXPECT_EQ(Run("g.a = ds_map_create(); ds_map_read(g.a, '" + text + "'); print(ds_map_size(g.a));"
                  "g.b = ds_map_create(); ds_map_read(g.b, ds_map_write(g.a)); print(ds_map_size(g.b));"
                  "print(ds_map_find_first(g.b)); print(ds_map_find_value(g.b, undefined));"
                  "g.c = ds_map_create(); ds_map_read(g.c, ds_map_write(g.b));"
                  "print(ds_map_size(g.c))"),
              "2|Attempting to WriteValue for unsupported type 4\nAttempting to WriteValue for unsupported type 4\n"
              "Attempting to ReadValue for unsupported type 4\nAttempting to ReadValue for unsupported type 4\n"
              "1|undefined|1|1|");
}

// A first-layout value whose kind word names no kind (found by fuzzing)
// reads as undefined, so what is written of it reads back the same.
TEST_F(DsTest, KindWordsNamingNoKindReadAsUndefined) {
    const std::string text = "F50100000200000000000A0000F03F00100000061010000000100000062";
    const std::string out =
        Run("g.p = ds_priority_create(); ds_priority_read(g.p, '" + text + "'); g.w = ds_priority_write(g.p);"
            "g.q = ds_priority_create(); ds_priority_read(g.q, g.w); print(g.w); print(ds_priority_write(g.q));"
            "print(ds_priority_size(g.q))");
    const size_t bar = out.find('|');
    ASSERT_NE(bar, std::string::npos) << out;
    // The written text is compared with itself after one more round trip instead of with a
    // literal, and the size of 2 shows that neither entry was dropped because of the odd kind
    // word.
    EXPECT_EQ(out.substr(bar + 1), out.substr(0, bar) + "|2|");
}

// 40 enqueues and 21 dequeues: only the 21st compacts (head 20 >= end/2).
TEST_F(DsTest, QueueCompactsWhenTheHeadPassesHalf) {
    // When the 20th dequeue starts, the head is 19, still under half of 40, so nothing moves. The
    // 21st starts with the head at 20, moves the remaining values to the front and takes out the
    // value 20, which leaves 21 to 39: 19 values with the head at 0.
    std::string s = "g.q = ds_queue_create();";
    for (int i = 0; i < 40; ++i) s += "ds_queue_enqueue(g.q, " + std::to_string(i) + ");";
    for (int i = 0; i < 20; ++i) s += "ds_queue_dequeue(g.q);";
    s += "print(ds_queue_write(g.q)); ds_queue_dequeue(g.q); print(ds_queue_write(g.q)); print(ds_queue_head(g.q));"
         "print(ds_queue_tail(g.q))";
    const std::string out = Run(s);
    // Before: end 40 (0x28), head 20 (0x14); after: end 19 (0x13), head 0.
    EXPECT_EQ(out.substr(0, 24), "CB0000002800000014000000");
    const size_t second = out.find('|') + 1;
    // The first 24 hex digits are three 32-bit words: the tag, the end and the head. Comparing
    // just these keeps the check apart from the number of slots and the stored values.
    EXPECT_EQ(out.substr(second, 24), "CB0000001300000000000000");
    EXPECT_NE(out.find("|21|39|"), std::string::npos) << out;
}

// Several values in one push go on in argument order, so the last is on top, and the text lists a
// stack from the bottom. Popping an empty stack gives undefined without an error. Clearing a queue
// also drops its slots, so its end, head and slot count are all written as 0.
TEST_F(DsTest, StacksAndQueues) {
    Check({
        {"g.s = ds_stack_create(); ds_stack_push(g.s, 1, 2, 3); print(ds_stack_pop(g.s)); print(ds_stack_top(g.s))",
         "3|2|"},
        {"g.s = ds_stack_create(); print(ds_stack_pop(g.s)); print(ds_stack_top(g.s))", "undefined|undefined|"},
        {"g.s = ds_stack_create(); ds_stack_push(g.s, 1, 'a'); print(ds_stack_write(g.s))",
         "670000000200000000000000000000000000F03F010000000100000061|"},
        {"g.q = ds_queue_create(); ds_queue_enqueue(g.q, 1, 2, 3); print(ds_queue_dequeue(g.q));"
         "print(ds_queue_head(g.q)); print(ds_queue_tail(g.q)); print(ds_queue_size(g.q))",
         "1|2|3|2|"},
        {"g.q = ds_queue_create(); ds_queue_enqueue(g.q, 1); ds_queue_clear(g.q); print(ds_queue_write(g.q))",
         "CB000000000000000000000000000000|"},
    });
}

// Of 'second' and 'third', both at priority 1, the one added first comes out first. On an empty
// queue ds_priority_delete_max gives 0 but ds_priority_find_max gives undefined. Deleting a value
// that occurs twice removes one entry, so 'a' is then found with priority 2.
TEST_F(DsTest, PriorityTiesGoToTheEarliestEntry) {
    Check({
        {"g.p = ds_priority_create(); ds_priority_add(g.p, 'first', 5); ds_priority_add(g.p, 'second', 1);"
         "ds_priority_add(g.p, 'third', 1); print(ds_priority_find_min(g.p)); print(ds_priority_delete_min(g.p));"
         "print(ds_priority_delete_max(g.p)); print(ds_priority_delete_max(g.p))",
         "second|second|first|third|"},
        {"g.p = ds_priority_create(); print(ds_priority_delete_max(g.p)); print(ds_priority_find_max(g.p))",
         "0|undefined|"},
        {"g.p = ds_priority_create(); ds_priority_add(g.p, 'a', 1); ds_priority_add(g.p, 'a', 2);"
         "ds_priority_delete_value(g.p, 'a'); print(ds_priority_find_priority(g.p, 'a'))",
         "2|"},
        {"g.p = ds_priority_create(); ds_priority_add(g.p, 'a', 1); ds_priority_read(g.p, '93010000');"
         "print(ds_priority_size(g.p))",
         "1|"},
    });
}

// Region corners may come in either order and are clipped to the grid: 2,2 to -5,-5 covers columns
// and rows 0 to 2, nine cells. A disk of radius 1 covers its centre and four neighbours, as the
// diagonal cell lies about 1.41 away, and radius 0 still covers the centre.
TEST_F(DsTest, GridRegionsDisksAndMessages) {
    // Adding text to text appends, multiplying text leaves it alone, and adding a number to text
    // replaces it. The mean skips text, giving (1 + 3) / 2 = 2. Sorting moves whole rows, so 'one'
    // travels with the 1 beside it, and a column outside the grid sorts nothing. Searching goes
    // column by column: the 7 at 1,2 is found before the one at 2,0.
    Check({
        {"g.g = ds_grid_create(0, 3); print(ds_grid_get(g.g, 0, 0))",
         "Grid 0, index out of bounds reading [0,0] - size is [0,3]\nundefined|"},
        {"g.g = ds_grid_create(10, 10); ds_grid_set_region(g.g, 2, 2, -5, -5, 1); print(ds_grid_get_sum(g.g, 0, 0, 9, 9))",
         "9|"},
        {"g.g = ds_grid_create(10, 10); ds_grid_set_disk(g.g, 5, 5, 1, 1); print(ds_grid_get_sum(g.g, 0, 0, 9, 9));"
         "print(ds_grid_get(g.g, 4, 4)); print(ds_grid_get_disk_sum(g.g, 5, 5, 0))",
         "5|0|1|"},
        {"g.g = ds_grid_create(2, 1); ds_grid_set(g.g, 0, 0, 'cd'); ds_grid_add(g.g, 0, 0, 'ab');"
         "print(ds_grid_get(g.g, 0, 0)); ds_grid_multiply(g.g, 0, 0, 3); print(ds_grid_get(g.g, 0, 0));"
         "ds_grid_add(g.g, 0, 0, 3); print(ds_grid_get(g.g, 0, 0))",
         "cdab|cdab|3|"},
        {"g.g = ds_grid_create(3, 1); ds_grid_set(g.g, 0, 0, 1); ds_grid_set(g.g, 1, 0, 'x'); ds_grid_set(g.g, 2, 0, 3);"
         "print(ds_grid_get_mean(g.g, 0, 0, 2, 0)); print(ds_grid_get_max(g.g, 0, 0, 2, 0))",
         "2|Warning:: ds_grid_get_max called on grid with mix of strings and numerical values\n3|"},
        {"g.g = ds_grid_create(2, 2); ds_grid_set(g.g, 5, 0, 1)",
         "Grid 0, index out of bounds writing [5,0] - size is [2,2]\n"},
        // A region copied one cell right within the same grid shifts every cell.
        {"g.g = ds_grid_create(4, 1); ds_grid_set(g.g, 0, 0, 1); ds_grid_set(g.g, 1, 0, 2); ds_grid_set(g.g, 2, 0, 3);"
         "ds_grid_set_grid_region(g.g, g.g, 0, 0, 2, 0, 1, 0); print(ds_grid_get(g.g, 1, 0)); print(ds_grid_get(g.g, 2, 0));"
         "print(ds_grid_get(g.g, 3, 0))",
         "1|2|3|"},
        {"g.g = ds_grid_create(2, 3); ds_grid_set(g.g, 0, 0, 3); ds_grid_set(g.g, 0, 1, 1); ds_grid_set(g.g, 0, 2, 2);"
         "ds_grid_set(g.g, 1, 1, 'one'); ds_grid_sort(g.g, 0, true); print(ds_grid_get(g.g, 1, 0));"
         "print(ds_grid_get(g.g, 0, 2)); ds_grid_sort(g.g, 2, true); print(ds_grid_get(g.g, 0, 0))",
         "one|3|1|"},
        {"g.g = ds_grid_create(2, 1); ds_grid_set(g.g, 1, 0, 'a'); g.t = ds_grid_write(g.g); print(g.t);"
         "g.h = ds_grid_create(1, 1); ds_grid_read(g.h, g.t); print(ds_grid_width(g.h)); print(ds_grid_get(g.h, 1, 0));"
         "ds_grid_read(g.h, 'F7010000'); print(ds_grid_width(g.h))",
         "5B0200000200000001000000000000000000000000000000010000000100000061|2|a|2|"},
        // A size no allocation can hold (a wrapped int32) leaves the grid as it was.
        {"g.g = ds_grid_create(2, 3); ds_grid_set(g.g, 1, 2, 5); ds_grid_resize(g.g, -2147483649, -2147483649);"
         "print(ds_grid_width(g.g)); print(ds_grid_height(g.g)); print(ds_grid_get(g.g, 1, 2))",
         "2|3|5|"},
        {"g.g = ds_grid_create(3, 3); ds_grid_set(g.g, 2, 0, 7); ds_grid_set(g.g, 1, 2, 7);"
         "print(ds_grid_value_x(g.g, 0, 0, 2, 2, 7)); print(ds_grid_value_y(g.g, 0, 0, 2, 2, 7));"
         "print(ds_grid_value_exists(g.g, 0, 0, 2, 2, 8))",
         "1|2|0|"},
    });
}

}  // namespace

namespace {
// An array held only by a list survives full collections and reads back whole.
TEST_F(DsTest, ArraysHeldOnlyByAStructureSurviveCollection) {
    // The arrays are literals that no variable keeps, so the list and the map are their sole
    // holders once the script ends. The globals g.l and g.m last into the next Run, which reads
    // the arrays after the collections.
    EXPECT_EQ(Run("g.l = ds_list_create(); ds_list_add(g.l, [1, 2, 3]); g.m = ds_map_create();"
                  "ds_map_add(g.m, 'a', ['x']); gc_collect()"),
              "");
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_EQ(Run("print(ds_list_find_value(g.l, 0)); print(ds_map_find_value(g.m, 'a'))"), "[ 1,2,3 ]|[ \"x\" ]|");
}

// Event maps built on a worker thread while the main thread works on other
// structures come out whole.
TEST_F(DsTest, EventMapsBuiltOnAWorkerThreadComeOutWhole) {
    // The worker alone touches this vector until join returns, and the main thread reads it
    // afterwards, so it needs no lock.
    std::vector<int32_t> maps;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            // After the pair count come a key, a number and a text for each pair. A null text
            // stores the number, so "a" holds 1.0, while "b" gets the text "x".
            const int32_t m = DS_CreateMapFromPairs(2, "a", 1.0, (const char*)nullptr, "b", 0.0, "x");
            DS_MapAddReal(m, "n", i);
            // Adding a key that is already there changes nothing. That is why each map is expected
            // to have three entries, a, b and n, and why "a" must still be 1.0.
            DS_MapAddString(m, "a", "ignored");
            maps.push_back(m);
        }
    });
    // Creating and destroying lists here runs alongside the map creation in the worker, so both
    // threads use the structure tables at the same time.
    for (int i = 0; i < 200; ++i) Run("g.q = ds_list_create(); ds_list_add(g.q, 1); ds_list_destroy(g.q)");
    worker.join();
    for (size_t i = 0; i < maps.size(); ++i) {
        CDS_Map* m = DS_GetMap(maps[i]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Size(), 3);
        RValue k;
        RValue_InitString(&k, "a");
        EXPECT_EQ(m->Find(&k)->value.val, 1.0);
        RValue_Free(&k);
    }
    // A null key is refused with false, even though the map exists.
    EXPECT_FALSE(DS_MapAddRealSafe(maps[0], nullptr, 1));
}
}  // namespace
