/*
 * Tests the core tables and helpers that builtin functions rest on: the builtin table, the nursery
 * for short-lived memory, the string builder, the code list and the raising of errors. Builtins
 * enter the table either one by one with a handler, or as rows that pick up their handlers by name
 * from tables provided beforehand. An entry's position is its function number, so most table tests
 * check that numbers stay put while the table grows, is replaced or is filled in later. Nearly all
 * of this is global state; tests clear or restore what they change so that their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/Nursery.h"
#include "core/StringBuilder.h"

namespace {

// Two handlers that do nothing. They are told apart by address alone, which lets a test see whose
// registration won.
void HandlerA(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void HandlerB(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Gives a test an empty builtin table without script or extension lookups, and leaves the same
// behind. As this happens in the destructor, it also holds when a failed ASSERT returns early.
// Provided handler tables are not covered; tests that use them call Builtin_ClearProvided
// themselves.
struct TableGuard {
    TableGuard() { Builtin_Clear(); g_FunctionLookups = FunctionLookups{}; }
    ~TableGuard() { Builtin_Clear(); g_FunctionLookups = FunctionLookups{}; }
};

}  // namespace

// Capacity moves in steps of 500: the 501st entry takes it to 1000 and the 1001st to 1500. The
// entries are then sampled to show that growing kept their numbers and contents.
TEST(BuiltinTable, GrowsBy500AndKeepsIndices)
{
    TableGuard guard;
    std::vector<std::string> names;
    // All names are made before the first one is registered. The table keeps the pointers it is
    // given, and growing the vector later could move the characters of short strings.
    for (int i = 0; i < 1001; ++i) names.push_back("fn_" + std::to_string(i));
    for (int i = 0; i < 501; ++i) Builtin_Register(names[i].c_str(), HandlerA, i % 3, 0);
    EXPECT_EQ(g_BuiltinTable.count, 501);
    EXPECT_EQ(g_BuiltinTable.capacity, 1000);
    for (int i = 501; i < 1001; ++i) Builtin_Register(names[i].c_str(), HandlerA, i % 3, 1);
    EXPECT_EQ(g_BuiltinTable.capacity, 1500);
    for (int i = 0; i < 1001; i += 97) {
        int32_t fn;
        ASSERT_TRUE(Builtin_Find(names[i].c_str(), &fn));
        EXPECT_EQ(fn, i);
        const char* name = nullptr;
        BuiltinHandler h = nullptr;
        // A start value that no entry has, so an output that was not written cannot pass for i %
        // 3.
        int32_t argc = -5;
        Builtin_GetEntry(i, &name, &h, &argc);
        EXPECT_EQ(name, names[i].c_str());  // the registered pointer is kept
        EXPECT_EQ(argc, i % 3);
    }
    // Out-of-range entries leave the outputs alone.
    const char* name = "untouched";
    Builtin_GetEntry(1001, &name, nullptr, nullptr);
    Builtin_GetEntry(-1, &name, nullptr, nullptr);
    EXPECT_STREQ(name, "untouched");
}

// A reservation takes the table to the capacity registering one by one
// would reach, in one step, and changes no entry.
TEST(BuiltinTable, ReserveGivesTheStepwiseCapacityAtOnce)
{
    TableGuard guard;
    struct Case {
        int32_t registered, reserve, capacity;
    };
    // The reserve number is the total wanted, not an amount on top of what is there: with 3
    // registered, reserving 500 gives 500 and only 501 gives 1000. Reserving 10 with 700
    // registered leaves the 1000 already reached.
    const Case cases[] = {{0, 1, 500}, {0, 1201, 1500}, {3, 500, 500}, {3, 501, 1000}, {700, 10, 1000}, {0, 0, 0}};
    for (const Case& c : cases) {
        // Clearing also drops the capacity; without that the last case, which expects 0, would see
        // the 1000 of the case before it.
        Builtin_Clear();
        std::vector<std::string> names;
        for (int i = 0; i < c.registered; ++i) names.push_back("r_" + std::to_string(i));
        for (int i = 0; i < c.registered; ++i) Builtin_Register(names[i].c_str(), HandlerA, i % 4, 0);
        Builtin_Reserve(c.reserve);
        EXPECT_EQ(g_BuiltinTable.count, c.registered) << c.registered << " " << c.reserve;
        // The registered count rounded up to a step of 500, as a lower bound: for 700 it is 500 *
        // (1199 / 500) = 1000.
        EXPECT_EQ(g_BuiltinTable.capacity, std::max(c.capacity, c.registered ? 500 * ((c.registered + 499) / 500) : 0))
            << c.registered << " " << c.reserve;
        for (int i = 0; i < c.registered; i += 37) {
            int32_t fn = -1;
            ASSERT_TRUE(Builtin_Find(names[i].c_str(), &fn));
            EXPECT_EQ(fn, i);
            EXPECT_EQ(Builtin_GetArgCount(fn), i % 4);
        }
        // The next entry follows directly after the registered ones, so a reservation makes room
        // without using up function numbers.
        Builtin_Register("after_reserve", HandlerB, 2, 0);
        int32_t fn = -1;
        ASSERT_TRUE(Builtin_Find("after_reserve", &fn));
        EXPECT_EQ(fn, c.registered);
    }
}

TEST(BuiltinTable, DuplicatesReplaceAndLookupOrder)
{
    TableGuard guard;
    Builtin_Register("other", HandlerA, 0, 0);
    Builtin_Register("dup", HandlerA, 1, 0);
    // The second "dup" gets an entry of its own, number 2, instead of overwriting number 1.
    // Lookups by name keep finding the first.
    Builtin_Register("dup", HandlerA, 2, 0);
    int32_t fn = 77;
    ASSERT_TRUE(Builtin_Find("dup", &fn));
    EXPECT_EQ(fn, 1);
    Builtin_Replace("dup", HandlerB);
    // Replacing by name changes the handler of the first entry only. The later duplicate and the
    // argument count stay as they were.
    EXPECT_EQ(g_BuiltinTable.entries[1].handler, HandlerB);
    EXPECT_EQ(g_BuiltinTable.entries[2].handler, HandlerA);
    EXPECT_EQ(g_BuiltinTable.entries[1].argc, 1);
    Builtin_Replace("absent", HandlerB);  // nothing happens

    EXPECT_FALSE(Builtin_Find("", &fn));
    // A failed lookup writes -1 over the old 1, so callers may test either the return value or the
    // number.
    EXPECT_EQ(fn, -1);
    EXPECT_FALSE(Builtin_Find(nullptr, &fn));
    EXPECT_FALSE(Builtin_Find("nope", &fn));
    EXPECT_EQ(fn, -1);

    // Scripts shadow extension functions, and both shadow builtins.
    g_FunctionLookups.findExtension = [](const char* n) { return std::strcmp(n, "dup") == 0 ? 4 : -1; };
    ASSERT_TRUE(Builtin_Find("dup", &fn));
    // Extension functions are numbered from 500000, so the hook's 4 comes back as 500004.
    EXPECT_EQ(fn, 500004);
    g_FunctionLookups.findScript = [](const char* n) { return std::strcmp(n, "dup") == 0 ? 9 : -1; };
    ASSERT_TRUE(Builtin_Find("dup", &fn));
    // Script numbers start at 100000: 9 becomes 100009. The extension hook is still set and still
    // knows "dup", which shows that scripts are asked first.
    EXPECT_EQ(fn, 100009);
    // Both hooks answer -1 for this name, so the lookup falls through to the builtin table.
    ASSERT_TRUE(Builtin_Find("other", &fn));
    EXPECT_EQ(fn, 0);
}

// The size of a function number tells what it is: below 100000 a builtin, from there to 499999 a
// script, and from 500000 an extension function. An argument count of -1 means any number of
// arguments, and -100 means that there is no such function.
TEST(BuiltinTable, ArgCountsByNumberSpace)
{
    TableGuard guard;
    Builtin_Register("any", HandlerA, -1, 0);
    Builtin_Register("two", HandlerA, 2, 0);
    EXPECT_EQ(Builtin_GetArgCount(0), -1);
    EXPECT_EQ(Builtin_GetArgCount(1), 2);
    EXPECT_EQ(Builtin_GetArgCount(2), -100);
    EXPECT_EQ(Builtin_GetArgCount(-1), -100);
    EXPECT_EQ(Builtin_GetArgCount(99999), -100);
    EXPECT_EQ(Builtin_GetArgCount(100000), -1);
    EXPECT_EQ(Builtin_GetArgCount(499999), -1);
    EXPECT_EQ(Builtin_GetArgCount(500000), -100);  // no extension table yet
    // The hook gets the number with 500000 taken off, so 500003 arrives as 3.
    g_FunctionLookups.extensionArgCount = [](int32_t i) { return i == 3 ? 5 : -100; };
    EXPECT_EQ(Builtin_GetArgCount(500003), 5);
    EXPECT_EQ(Builtin_GetArgCount(500004), -100);
}

// Names are used in error messages, so a missing function, reference type or kind gives a fixed
// text instead of null.
TEST(BuiltinTable, Names)
{
    EXPECT_STREQ(RFunction_GetName(nullptr), "Unknown Function");
    RFunction f{"draw_sprite", HandlerA, 4};
    EXPECT_STREQ(RFunction_GetName(&f), "draw_sprite");
    EXPECT_STREQ(RefType_Name(0x1000001), "sprite");
    EXPECT_STREQ(RefType_Name(0x2000020), "ds_priority");
    EXPECT_STREQ(RefType_Name(0x4000004), "particle system instance");
    EXPECT_STREQ(RefType_Name(0x8000005), "time source");
    EXPECT_STREQ(RefType_Name(0x8000006), "unknown");
    EXPECT_STREQ(RefType_Name(0), "unknown");
    EXPECT_STREQ(RValue_KindNameOf(0xffffff), "unknown");
    EXPECT_STREQ(RValue_KindNameOf(15), "ref");
    EXPECT_STREQ(RValue_KindNameOf(0x100000d), "bool");  // top byte is not part of the kind
}

TEST(StringBuilderTest, AppendsAndGrowsGeometrically)
{
    StringBuilder sb;
    EXPECT_STREQ(sb.Text(), "");
    // Appending null is allowed and adds nothing.
    sb.Append(nullptr);
    EXPECT_EQ(sb.Length(), 0);
    sb.Append("abc");
    EXPECT_STREQ(sb.Text(), "abc");
    EXPECT_EQ(sb.Capacity(), 6);  // (3 + 1) * 3 / 2
    int grows = 0;
    int32_t cap = sb.Capacity();
    std::string expect = "abc";
    for (int i = 0; i < 10000; ++i) {
        sb.Append("xy");
        expect += "xy";
        // Counts the changes of capacity, not the appends, to measure how often the buffer had to
        // be replaced.
        if (sb.Capacity() != cap) { ++grows; cap = sb.Capacity(); }
    }
    EXPECT_EQ(sb.Text(), expect);
    EXPECT_EQ(sb.Length(), int32_t(expect.size()));
    // Growing by half from 6 reaches the roughly 20000 characters in about 20 steps. Growth by a
    // fixed small amount would go far beyond 40.
    EXPECT_LT(grows, 40);
}

// The nursery gives memory back like a stack. Freeing anything but the newest block is accepted
// and does nothing, so callers need not know whether their block is still the last.
TEST(NurseryTest, FreeLastOnlyGivesBackTheNewest)
{
    Nursery_Reset();
    void* a = Nursery_Alloc(24);
    void* b = Nursery_Alloc(40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    size_t before = Nursery_GetStats().remaining;
    Nursery_FreeLast(a);
    // b was taken after a, so a cannot be given back and the remaining space is unchanged.
    EXPECT_EQ(Nursery_GetStats().remaining, before);
    Nursery_FreeLast(b);
    EXPECT_EQ(Nursery_GetStats().remaining, before + 40);
    void* c = Nursery_Alloc(40);
    // The space of b was really returned: the next block of the same size lands on the same
    // address.
    EXPECT_EQ(c, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
    Nursery_Reset();
}

TEST(NurseryTest, SettlesOnThePeakOfAPass)
{
    // Gives up the base block as well, where a reset would keep it, so that the next allocation
    // counts as the first.
    Nursery_Free();
    Nursery_Alloc(1000);  // first allocation of the run chains 1500 bytes
    NurseryStats s = Nursery_GetStats();
    EXPECT_EQ(s.capacity, 1504u);  // rounded to 8
    EXPECT_EQ(s.chainedBlocks, 1);
    // The first 1000 bytes leave about 500 of the 1504, so these allocations force further blocks
    // into the chain.
    for (int i = 0; i < 10; ++i) Nursery_Alloc(1000);
    s = Nursery_GetStats();
    EXPECT_GT(s.chainedBlocks, 1);
    size_t peak = s.capacity;
    Nursery_Reset();
    s = Nursery_GetStats();
    // The reset replaces the chain with one base block as large as all its blocks together, so a
    // repeated pass of the same size fits without chaining.
    EXPECT_EQ(s.baseSize, peak);
    EXPECT_EQ(s.chainedBlocks, 0);
    EXPECT_EQ(s.remaining, peak);
    // A pass within the peak allocates nothing new.
    for (size_t used = 0; used + 1000 <= peak; used += 1000) Nursery_Alloc(1000);
    EXPECT_EQ(Nursery_GetStats().chainedBlocks, 0);
    // The length leaves out the terminator, which the copy adds itself.
    const char* t = Nursery_StrDup("hello", 5);
    EXPECT_STREQ(t, "hello");
    Nursery_Reset();
    Nursery_Free();
}

TEST(CodeListTest, GrowsFromTheRecordCountThenByHalf)
{
    CodeList_Clear();
    static int made;
    made = 0;
    // These code pointers are made-up addresses that are compared and never followed.
    static CCode* fake = reinterpret_cast<CCode*>(0x1000);
    g_CodeListServices.codeRecordCount = [] { return 2; };
    g_CodeListServices.haveCode = [] { return true; };
    // The address encodes the index it was made for: index 3 gives 0x1030. The checks below can
    // thus tell which code each entry holds.
    g_CodeListServices.make = [](int32_t index, int32_t) { ++made; return reinterpret_cast<CCode*>(0x1000 + index * 16); };
    // The first growth takes its size from the record count, here 2. The return value is the
    // position in the list, not the code index.
    EXPECT_EQ(CodeList_Add(0, 0), 0);
    EXPECT_EQ(g_CodeList.capacity, 2);
    EXPECT_EQ(CodeList_Add(-1, 0), 1);  // no code: a null entry
    EXPECT_EQ(CodeList_Add(3, 1), 2);
    EXPECT_EQ(g_CodeList.capacity, 3);  // (3 * 2 + 1) / 2
    // Three entries but two calls: the entry for index -1 is stored as null without asking for
    // code.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(CodeList_Get(0), fake);
    EXPECT_EQ(CodeList_Get(1), nullptr);
    EXPECT_EQ(CodeList_Get(2), reinterpret_cast<CCode*>(0x1000 + 3 * 16));
    // The position equal to the count and negative positions both read as null, the same answer as
    // for an entry without code.
    EXPECT_EQ(CodeList_Get(3), nullptr);
    EXPECT_EQ(CodeList_Get(-1), nullptr);
    CodeList_Clear();
    // A game without code records cannot grow the list.
    g_CodeListServices.codeRecordCount = [] { return 0; };
    EXPECT_EQ(CodeList_Add(0, 0), 0);
    // The 0 returned above is therefore no sign of success; only the count shows that nothing was
    // added.
    EXPECT_EQ(g_CodeList.count, 0);
    // Puts the default services back, so that later code does not reach the lambdas of this test.
    g_CodeListServices = CodeListServices{};
    CodeList_Clear();
}

#include "core/Error_Raise.h"

namespace {
// At namespace scope because the report handler is a lambda without captures and has no other way
// to pass on what it saw.
std::string g_lastReport;
int g_reports;
}  // namespace

TEST(ErrorRaise, FormatsIntoBoundedTextAndHonoursSuppression)
{
    ErrorReportHandler saved = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) { g_lastReport = m; ++g_reports; });
    g_reports = 0;
    g_ErrorOccurred = false;
    Error_Raise("%s argument %d", "fn", 3);
    EXPECT_EQ(g_lastReport, "fn argument 3");
    EXPECT_TRUE(g_ErrorOccurred);
    std::string longText(5000, 'x');
    Error_Raise("%s", longText.c_str());
    // The 5000 characters are cut to 1023 without failing, which leaves one byte of a 1024-byte
    // text for the terminator.
    EXPECT_EQ(g_lastReport.size(), 1023u);
    g_ErrorsSuppressed = true;
    g_ErrorOccurred = false;
    Error_Raise("silent");
    // Suppression silences the report only. The flag is still set, so code that runs with reports
    // off can find out that something failed.
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_EQ(g_reports, 2);
    // Left on, this would silence the errors that later tests wait for.
    g_ErrorsSuppressed = false;
    g_ErrorOccurred = false;
    Error_SetReportHandler(saved);
}

#include <thread>

// Four threads take and give back blocks at the same time. Sizes run from 16 to 64 bytes in steps
// of 8, and each thread writes into its block, so the memory handed out must be usable and not
// just non-null.
TEST(NurseryTest, ThreadsTakeAndGiveBackBlocks)
{
    Nursery_Reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                auto* p = static_cast<unsigned char*>(Nursery_Alloc(size_t(16 + (i % 7) * 8)));
                ASSERT_NE(p, nullptr);
                p[0] = static_cast<unsigned char>(t);
                Nursery_FreeLast(p);
            }
        });
    for (auto& th : threads) th.join();
    Nursery_Sync();
    Nursery_Reset();
    EXPECT_EQ(Nursery_GetStats().chainedBlocks, 0);
}

namespace {
std::string s_raised;
// Copies the text, so the test can read it after the raising call has returned.
void CaptureRaise(const char* text) { s_raised = text; }
}  // namespace

// Rows and handler tables carry their names' hashes from the compiler, while
// names looked up at run time are hashed then: both must agree for every
// length around the eight-byte steps and for bytes above 127, or a row would
// miss its handler and a game's call would miss its entry.
TEST(BuiltinTable, CompiledNameHashesMatchRunTimeLookups)
{
    TableGuard guard;
    // The lengths are 1, 7, 8, 9, 16 and 17 bytes, on and beside the eight-byte steps; the name
    // with bytes above 127 has 7.
    static const BuiltinRow kRows[] = {{"a", 1},          {"abcdefg", 2},         {"abcdefgh", 3},
                                       {"abcdefghi", 4},  {"abcdefghijklmnop", 5}, {"abcdefghijklmnopq", 6},
                                       {"caf\xc3\xa9_\xff", 7}, {"draw_sprite_ext_", 8}};
    static const BuiltinImpl kImpls[] = {{"a", HandlerA},          {"abcdefg", HandlerB},
                                         {"abcdefgh", HandlerA},   {"abcdefghi", HandlerB},
                                         {"abcdefghijklmnop", HandlerA}, {"abcdefghijklmnopq", HandlerB},
                                         {"caf\xc3\xa9_\xff", HandlerA}, {"draw_sprite_ext_", HandlerB}};
    // Row i and handler i carry the same name, and the last loop compares them by position.
    static_assert(std::size(kRows) == std::size(kImpls));
    for (const BuiltinRow& r : kRows) {
        const std::string copy(r.name);  // not a constant: hashed at run time
        EXPECT_EQ(r.hash, Builtin_NameHash(copy.c_str())) << r.name;
    }
    EXPECT_EQ(Builtin_NameHash(nullptr), 0u);

    // The order matters: handlers are joined to rows while the rows are registered, so they must
    // be provided first. Clearing them afterwards does not undo the join, as the handler check
    // below shows.
    Builtin_ClearProvided();
    Builtin_Provide(kImpls);
    Builtin_RegisterRows(kRows);
    Builtin_ClearProvided();
    ASSERT_EQ(g_BuiltinTable.count, int32_t(std::size(kRows)));
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i) {
        const std::string copy(kRows[i].name);
        int32_t fn = -1;
        EXPECT_TRUE(Builtin_Find(copy.c_str(), &fn)) << copy;
        EXPECT_EQ(fn, i);
        EXPECT_EQ(g_BuiltinTable.entries[i].handler, kImpls[i].handler) << copy;
        EXPECT_EQ(Builtin_GetArgCount(i), kRows[i].argc);
    }
}

// Families lay down rows; handlers join them by name. Unprovided rows keep
// their place but are invisible to name lookups and raise when called by number.
TEST(BuiltinTable, RowsTakeProvidedHandlersAndReserveTheRest)
{
    TableGuard guard;
    static const BuiltinImpl kImpls[] = {{"made", HandlerA}, {"shared", HandlerB}, {"colour_x", HandlerB}, {"color_x", HandlerB}};
    // Rows get their numbers in this order, with gated rows left out altogether: made 0, later 1,
    // shared 2, colour_x 3, color_x 4 and the second later 5.
    static const BuiltinRow kRows[] = {
        {"made", 2}, {"later", 3}, {"shared", -1}, {"newer", 1, kBuiltinGateNewFormat},
        {"nosteam", -1, kBuiltinGateNotSteam}, {"colour_x", 0}, {"color_x", 0}, {"later", 3}};
    Builtin_ClearProvided();
    Builtin_Provide(kImpls);
    const BuiltinGates saved = g_BuiltinGates;
    // With these values both gated rows are dropped. Gates are looked at while rows are
    // registered, so the saved ones can return right after.
    g_BuiltinGates = BuiltinGates{false, true};
    Builtin_RegisterRows(kRows);
    g_BuiltinGates = saved;
    Builtin_ClearProvided();

    ASSERT_EQ(g_BuiltinTable.count, 6);  // the two gated rows are absent
    int32_t fn = 0;
    EXPECT_TRUE(Builtin_Find("made", &fn));
    EXPECT_EQ(fn, 0);
    EXPECT_FALSE(Builtin_Find("later", &fn));
    EXPECT_EQ(fn, -1);
    EXPECT_FALSE(Builtin_Find("newer", &fn));
    // Both rows named "later" lack a handler, and each keeps a place of its own.
    EXPECT_TRUE(Builtin_IsReserved(1));
    EXPECT_TRUE(Builtin_IsReserved(5));
    EXPECT_FALSE(Builtin_IsReserved(0));
    // A reserved entry still reports the argument count from its row.
    EXPECT_EQ(Builtin_GetArgCount(1), 3);
    EXPECT_EQ(g_BuiltinTable.entries[3].handler, g_BuiltinTable.entries[4].handler);  // both spellings, one handler

    // Called by number, a reserved entry raises an error naming it.
    const ErrorReportHandler previous = Error_GetReportHandler();
    Error_SetReportHandler(CaptureRaise);
    RValue result;
    RValue_InitReal(&result, 5);
    s_raised.clear();
    // The call counts as handled although there is no handler to run; the failure is visible only
    // through the raised error.
    EXPECT_TRUE(Builtin_Call(1, result, nullptr, nullptr, 0, nullptr));
    EXPECT_NE(s_raised.find("later"), std::string::npos);
    Error_SetReportHandler(previous);

    // A later module fills a reserved entry in place.
    Builtin_Replace("later", HandlerA);
    // Now that it has a handler the name can be found, under the number it was reserved with.
    // Numbers handed out earlier therefore stay valid.
    EXPECT_TRUE(Builtin_Find("later", &fn));
    EXPECT_EQ(fn, 1);
}

// The name indexes start sized for the runner's own names; a table several
// times larger (names and provided handlers alike) grows them and every name
// still finds its first entry and the last handler provided for it.
TEST(BuiltinTable, IndexesGrowPastTheirStartingSize)
{
    TableGuard guard;
    constexpr int kNames = 12000;
    std::vector<std::string> names;
    // One name more than is registered; the last one serves as a sure miss at the end.
    for (int i = 0; i < kNames + 1; ++i) names.push_back("grown_" + std::to_string(i));
    // The second table names every third row again with the other handler,
    // and wins for those; the third comes after the index is made.
    std::vector<BuiltinImpl> first, second;
    // The hash is passed by hand because these names are made at run time, unlike the literals in
    // the other tables.
    for (int i = 0; i < kNames; ++i) first.push_back(BuiltinImpl{names[i].c_str(), HandlerA, Builtin_NameHash(names[i].c_str())});
    for (int i = 0; i < kNames; i += 3) second.push_back(BuiltinImpl{names[i].c_str(), HandlerB, Builtin_NameHash(names[i].c_str())});
    static const BuiltinImpl kLate[] = {{"late_row", HandlerB}};
    std::vector<BuiltinRow> rows;
    for (int i = 0; i < kNames; ++i) rows.push_back(BuiltinRow{names[i].c_str(), i % 5, 0, Builtin_NameHash(names[i].c_str())});
    // Lands at number 12000, behind the first 12000 rows. Lookups must go on finding number 7.
    rows.push_back(BuiltinRow{names[7].c_str(), 1, 0, Builtin_NameHash(names[7].c_str())});  // a second row of one name
    Builtin_ClearProvided();
    Builtin_Provide(first.data(), int32_t(first.size()));
    Builtin_Provide(second.data(), int32_t(second.size()));
    Builtin_RegisterRows(rows.data(), int32_t(rows.size()));
    // Provided only after rows have been registered, so the handler index must take in new tables
    // after its first use.
    Builtin_Provide(kLate);
    static const BuiltinRow kLateRows[] = {{"late_row", 2}, {"nobody_provides", 0}};
    Builtin_RegisterRows(kLateRows);
    Builtin_ClearProvided();

    // 12000 names, the repeated row and the two late rows.
    ASSERT_EQ(g_BuiltinTable.count, kNames + 3);
    for (int i = 0; i < kNames; ++i) {
        int32_t fn = -1;
        ASSERT_TRUE(Builtin_Find(names[i].c_str(), &fn)) << names[i];
        ASSERT_EQ(fn, i);
        ASSERT_EQ(Builtin_GetArgCount(fn), i % 5);
        // i % 3 is 0 for the names in the second table, which was provided later and wins with
        // HandlerB.
        ASSERT_EQ(g_BuiltinTable.entries[i].handler, i % 3 ? HandlerA : HandlerB) << names[i];
    }
    // The repeated row joins by name as well: 7 is no multiple of 3, so it gets HandlerA, but it
    // keeps its own argument count of 1, where the first row has 7 % 5 = 2.
    EXPECT_EQ(g_BuiltinTable.entries[kNames].handler, HandlerA);
    EXPECT_EQ(g_BuiltinTable.entries[kNames].argc, 1);
    int32_t fn = -1;
    EXPECT_TRUE(Builtin_Find("late_row", &fn));
    EXPECT_EQ(fn, kNames + 1);
    EXPECT_EQ(g_BuiltinTable.entries[fn].handler, HandlerB);
    EXPECT_FALSE(Builtin_Find("nobody_provides", &fn));
    EXPECT_TRUE(Builtin_IsReserved(kNames + 2));
    EXPECT_FALSE(Builtin_Find(names[kNames].c_str(), &fn));
}

// The list of provided tables starts in the program image; a list longer
// than its first room moves to the heap with every table still in order
// (the last provider of a name wins), and emptying it starts over.
TEST(BuiltinTable, ProvidedTablesPastTheFirstRoom)
{
    TableGuard guard;
    constexpr int kTables = 700;
    std::vector<std::string> names;
    for (int i = 0; i < kTables; ++i) names.push_back("table_" + std::to_string(i));
    std::vector<BuiltinImpl> impls;
    impls.reserve(kTables + 1);
    for (int i = 0; i < kTables; ++i) impls.push_back(BuiltinImpl{names[i].c_str(), HandlerA, Builtin_NameHash(names[i].c_str())});
    // The last table names the first one's row again with the other handler.
    impls.push_back(BuiltinImpl{names[0].c_str(), HandlerB, Builtin_NameHash(names[0].c_str())});
    // The second round fills the list again after it was emptied, which shows that clearing leaves
    // it usable and keeps nothing from the first.
    for (int round = 0; round < 2; ++round) {
        Builtin_Clear();
        Builtin_ClearProvided();
        // Each handler is provided as a table of its own, so the list grows to 701 tables.
        for (BuiltinImpl& impl : impls) Builtin_Provide(&impl, 1);
        std::vector<BuiltinRow> rows;
        for (int i = 0; i < kTables; ++i) rows.push_back(BuiltinRow{names[i].c_str(), 1, 0, Builtin_NameHash(names[i].c_str())});
        Builtin_RegisterRows(rows.data(), int32_t(rows.size()));
        Builtin_ClearProvided();
        ASSERT_EQ(g_BuiltinTable.count, kTables);
        // The first and the last table both name this row. HandlerB wins only if the order
        // survived the move.
        EXPECT_EQ(g_BuiltinTable.entries[0].handler, HandlerB);
        for (int i = 1; i < kTables; ++i) ASSERT_EQ(g_BuiltinTable.entries[i].handler, HandlerA) << names[i];
    }
}
