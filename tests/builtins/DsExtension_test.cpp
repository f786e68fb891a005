// The data-structure entries of the native-extension table, called by a
// real library (tests/ext/lib) as libraries call them: event maps, lists and
// maps filled for scripts, marks of nested structures, bad indices, a
// library thread, and the older "RegisterCallbacks" hand-over.
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "ScriptTestUtil.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "linux/NativeLib.h"
#include "linux/Support_FileM.h"
#include "data/Extension_Main.h"

namespace {

// The library is found only in the bundle ("assets/" under the working
// folder). A copy of its own: another test rewrites its copy there while
// this one may still have it loaded.
void* Fn(const char* name) {
    // The initialiser of a local static runs once in the process, so the folder and the copy are
    // made on the first lookup only. A copy already in the folder is kept, not overwritten, so one
    // left by an earlier run is the one loaded.
    static bool placed = [] {
        std::filesystem::create_directories("assets");
        if (!std::filesystem::exists("assets/libkn_testext_ds.so"))
            std::filesystem::copy_file(KN_TESTEXT_PATH, "assets/libkn_testext_ds.so");
        Platform_GetExePath();
        return true;
    }();
    (void)placed;
    // A negative index means the binding failed. Fn then returns null instead of asking for a
    // binding that does not exist.
    const int b = Extension_BindNativeFunction("libkn_testext_ds.so", name, 0, 0, nullptr, 0);
    const DLL_RFunction* binding = b >= 0 ? Extension_GetBinding(b) : nullptr;
    return binding ? binding->function : nullptr;
}
// The cast is unchecked: F has to match the library function's real signature. A name that cannot
// be bound gives a null pointer, and calling it directly would crash the test instead of failing
// it.
template <typename F>
F Lib(const char* name) {
    return reinterpret_cast<F>(Fn(name));
}

// Each test starts with no live structures and with the library already initialised, so a body can
// call library functions straight away.
class DsExtensionTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        DS_FreeAll();
        // This function is looked up by its C++ mangled name, which encodes a pointer to a const
        // struct and an unsigned long. The cast writes the struct pointer as a const void pointer,
        // and the second argument is the table's size in bytes, not its entry count.
        auto init = Lib<void (*)(const void*, unsigned long)>("_Z21ZQExtensionInitialisePK17ZQRunnerInterfacem");
        ASSERT_NE(init, nullptr);
        // The array is local and gone when SetUp returns, so the library cannot read entries
        // through this pointer while a test body runs.
        void* table[kRunnerInterfaceEntries];
        Extension_BuildRunnerInterface(table);
        init(table, sizeof table);
    }
    // Structures are freed before the base fixture is torn down, the reverse of SetUp.
    void TearDown() override {
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
    // Scripts are built as text, so an index goes into them as decimal digits.
    std::string N(int32_t i) { return std::to_string(i); }
};

// The list holds 'first' at position 0 and the map at position 1, so only position 1 may carry the
// map mark. The mark is what lets the list's destruction reach the map: the stored value itself is
// just the map's index.
TEST_F(DsExtensionTest, Entry58MarksAMapInsideAList) {
    const int32_t list = DS_ListCreate();
    Run("ds_list_add(" + N(list) + ", 'first')");
    const int32_t map = Lib<int (*)()>("kt_ds_map_from_pairs")();
    Lib<void (*)(int, int)>("kt_ds_list_add_map")(list, map);
    // Run returns everything printed, with a bar after each value, so four prints give four
    // fields.
    EXPECT_EQ(Run("print(ds_list_size(" + N(list) + ")); print(ds_list_find_value(" + N(list) + ", 1));"
                  "print(ds_list_is_map(" + N(list) + ", 1)); print(ds_list_is_map(" + N(list) + ", 0))"),
              "2|" + N(map) + "|1|0|");
    // Destroying the list takes the map with it.
    EXPECT_EQ(Run("ds_list_destroy(" + N(list) + "); print(ds_exists(" + N(map) + ", 1))"), "0|");
}

TEST_F(DsExtensionTest, MapEntriesAddOnceAndReportIt) {
    // The library's map arrives with two pairs, 'a' as 1 and 'b' as 'x', and both count towards
    // the size checked below.
    const int32_t map = Lib<int (*)()>("kt_ds_map_from_pairs")();
    auto addReal = Lib<bool (*)(int, const char*, double)>("kt_ds_map_add_real");
    auto addString = Lib<bool (*)(int, const char*, const char*)>("kt_ds_map_add_string");
    auto addInt64 = Lib<bool (*)(int, const char*, long long)>("kt_ds_map_add_int64");
    auto addBool = Lib<bool (*)(int, const char*, bool)>("kt_ds_map_add_bool");
    auto addValue = Lib<void (*)(int, const char*, const void*)>("kt_ds_map_add_value");
    EXPECT_TRUE(addReal(map, "r", 2.5));
    EXPECT_FALSE(addReal(map, "r", 9));  // an existing key keeps its value
    EXPECT_TRUE(addString(map, "s", "text"));
    EXPECT_TRUE(addInt64(map, "i", 1LL << 40));
    EXPECT_FALSE(addReal(map + 100, "r", 1));  // names no map
    EXPECT_TRUE(addBool(map, "t", true));
    EXPECT_TRUE(addBool(map, "t", false));     // true whether or not the key was new
    EXPECT_FALSE(addBool(map + 100, "t", true));
    EXPECT_FALSE(addBool(map, nullptr, true));
    RValue text;
    // The value stays owned by the test, which frees it before the script reads 'v'. The check on
    // 'v' therefore also needs the map to have kept the text for itself.
    RValue_InitString(&text, "value");
    addValue(map, nullptr, &text);  // no key: nothing
    addValue(map, "v", &text);
    RValue_Free(&text);
    const std::string m = N(map);
    // Seven entries are the two ready-made pairs plus r, s, i, t and v; the refused calls add
    // none. 'r' stays 2.50, and 't' stays 1 although the second addBool returned true. The integer
    // is 2 to the power 40, which must come back with every digit.
    EXPECT_EQ(Run("print(ds_map_size(" + m + ")); print(ds_map_find_value(" + m + ", 'a'));"
                  "print(ds_map_find_value(" + m + ", 'b')); print(ds_map_find_value(" + m + ", 'r'));"
                  "print(ds_map_find_value(" + m + ", 's')); print(ds_map_find_value(" + m + ", 'i'));"
                  "print(ds_map_find_value(" + m + ", 't')); print(ds_map_find_value(" + m + ", 'v'))"),
              "7|1|x|2.50|text|1099511627776|1|value|");
    Lib<void (*)(int)>("kt_ds_map_destroy")(map);
    EXPECT_EQ(Run("print(ds_exists(" + m + ", 1))"), "0|");
    Lib<void (*)(int)>("kt_ds_map_destroy")(map);  // gone already: nothing
}

TEST_F(DsExtensionTest, ListEntriesAndNestedClears) {
    auto listCreate = Lib<int (*)()>("kt_ds_list_create");
    const int32_t list = listCreate(), map = Lib<int (*)()>("kt_ds_map_from_pairs")();
    // The list is nested while empty and filled afterwards through its own index, so the map
    // refers to the same list and does not hold a snapshot.
    Lib<void (*)(int, const char*, int)>("kt_ds_map_add_list")(map, "items", list);
    Lib<void (*)(int, long long)>("kt_ds_list_add_int64")(list, 1LL << 40);
    const std::string l = N(list), m = N(map);
    EXPECT_EQ(Run("print(ds_map_is_list(" + m + ", 'items')); print(ds_list_find_value(" + l + ", 0))"),
              "1|1099511627776|");
    // Clearing empties the list but keeps it alive and nested, which leaves the map's clear below
    // a list to destroy.
    Lib<void (*)(int)>("kt_ds_list_clear")(list);
    EXPECT_EQ(Run("print(ds_list_size(" + l + "))"), "0|");
    // Clearing the map destroys the list it holds as a list.
    Lib<void (*)(int)>("kt_ds_map_clear")(map);
    // The second argument of ds_exists picks the kind of structure: 2 for a list here, 1 for a map
    // in the other tests.
    EXPECT_EQ(Run("print(ds_map_size(" + m + ")); print(ds_exists(" + l + ", 2))"), "0|0|");
}

TEST_F(DsExtensionTest, BadIndicesChangeNothingAndSaySo) {
    const int32_t list = DS_ListCreate();
    // Table counts only grow: earlier tests leave theirs.
    const int32_t lists = DS_Table(kDSList).count, maps = DS_Table(kDSMap).count;
    const std::string L = std::to_string(lists), M = std::to_string(maps);
    // No assertion stands between this swap and the restore. One that returned early would leave
    // the global pointing at a local that no longer exists.
    CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    Lib<void (*)(int, int)>("kt_ds_list_add_map")(lists + 7, 0);
    Lib<void (*)(int, long long)>("kt_ds_list_add_int64")(-1, 5);
    Lib<void (*)(int)>("kt_ds_map_clear")(maps + 3);
    Lib<void (*)(int)>("kt_ds_list_clear")(lists);
    Lib<void (*)(int, const char*, int)>("kt_ds_map_add_list")(maps, "k", list);
    g_pConsole = saved;
    // The "max" in each message is the table's count, not the last usable index. With a count of
    // 5, asking for 5 is already refused and reported as "requested 5 max is 5".
    EXPECT_EQ(out.text,
              "ds_list_add argument 1 invalid reference to (ds_list) - requested " + std::to_string(lists + 7) +
                  " max is " + L + "\n"
                  "ds_list_add argument 1 invalid reference to (ds_list) - requested -1 max is " + L + "\n"
                  "ds_map_clear argument 1 invalid reference to (ds_map) - requested " + std::to_string(maps + 3) +
                  " max is " + M + "\n"
                  "ds_list_clear argument 1 invalid reference to (ds_list) - requested " + L + " max is " + L + "\n"
                  "ds_map_add_list argument 1 invalid reference to (ds_map) - requested " + M + " max is " + M + "\n");
    // The last call named a real list but a bad map, so the list must come through untouched.
    EXPECT_EQ(DS_GetList(list)->Size(), 0);
}

TEST_F(DsExtensionTest, MapsBuiltOnALibraryThreadComeOutWhole) {
    // A slot the library never fills stays -1, so it cannot pass for a map that was built.
    std::vector<int> maps(200, -1);
    auto build = Lib<int (*)(int, int*)>("kt_ds_thread_maps");
    std::thread library([&] { build(200, maps.data()); });
    // Meanwhile the game's scripts work on other structures.
    for (int i = 0; i < 200; ++i) Run("g.q = ds_list_create(); ds_list_add(g.q, 1); ds_list_destroy(g.q)");
    // The join must come before the slots are read, since the library thread writes them. Nothing
    // above it may return early either: destroying a thread that is still joinable ends the
    // process.
    library.join();
    for (int i = 0; i < 200; ++i) {
        CDS_Map* m = DS_GetMap(maps[i]);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->Size(), 3);
        // Two maps sharing an index would mean both threads' creations collided, so each index is
        // compared with all the earlier ones.
        for (int j = 0; j < i; ++j) ASSERT_NE(maps[j], maps[i]);
    }
}

TEST_F(DsExtensionTest, RegisterCallbacksGetsCreateAndAddFunctions) {
    // Binding a function whose name holds "RegisterCallbacks" hands it over.
    ASSERT_NE(Fn("kt_RegisterCallbacks"), nullptr);
    // The library builds this map through the functions it was handed, so the binding above has to
    // come first.
    const int32_t map = Lib<int (*)()>("kt_callback_map")();
    ASSERT_GE(map, 0);
    const std::string m = N(map);
    EXPECT_EQ(Run("print(ds_map_find_value(" + m + ", 'k')); print(ds_map_find_value(" + m + ", 'r'));"
                  "print(ds_map_find_value(" + m + ", 's'))"),
              "2|3.50|text|");
}

}  // namespace
