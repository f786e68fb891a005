// Text searching, slicing, editing, trimming, splitting and the per-character
// callback, called from bytecode; and every string builtin over malformed
// UTF-8 (run under AddressSanitizer, so a read past a text's end fails).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "LibTestUtil.h"

using namespace libtest;

namespace {

// Two bytes but one character, so a case containing it separates character positions from byte
// offsets: in two of these followed by "x", the x is character 3 although it is the fifth byte.
const std::string kEAcute = "\xC3\xA9";
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000

TEST_F(LibTest, SearchingByCharacters)
{
    // Expected results carry a type mark: bare digits for a number, "b:" for a boolean, "s:" for a
    // text. string_pos and string_count take the needle first, string_starts_with and
    // string_ends_with take the text first. A start of 0 acts like 1 for string_pos_ext, while a
    // negative one or one past the end gives 0. string_last_pos_ext with 0 still tries the first
    // character, so "a" is found at 1 and "b" is not found. Counting overlaps: "aa" fits into
    // "aaaa" at characters 1, 2 and 3.
    std::vector<EvalCase> cases = {
        {Call("string_pos", {S("b"), S("abcb")}), "2"},
        {Call("string_pos", {S(""), S("abc")}), "1"},
        {Call("string_pos", {S(""), S("")}), "1"},
        {Call("string_pos", {S(kEAcute), S("a" + kEAcute)}), "2"},
        {Call("string_pos", {S("x"), S(kEAcute + kEAcute + "x")}), "3"},
        {Call("string_pos", {S("abcd"), S("abc")}), "0"},
        {Call("string_pos", {S("\xA9"), S(kEAcute)}), "0"},  // only character starts are compared
        {Call("string_pos", {D(2), S("a12")}), "3"},
        {Call("string_pos_ext", {S("b"), S("abcb"), D(3)}), "4"},
        {Call("string_pos_ext", {S("b"), S("abcb"), D(0)}), "2"},
        {Call("string_pos_ext", {S("b"), S("abcb"), D(-1)}), "0"},
        {Call("string_pos_ext", {S("b"), S("abcb"), D(9)}), "0"},
        {Call("string_last_pos", {S("b"), S("abcb")}), "4"},
        {Call("string_last_pos", {S("b"), S("b" + kEAcute + "b" + kEAcute)}), "3"},
        {Call("string_last_pos", {S("b"), S("")}), "0"},
        {Call("string_last_pos_ext", {S("b"), S("abcb"), D(3)}), "2"},
        {Call("string_last_pos_ext", {S("b"), S("abcb"), D(10)}), "4"},
        {Call("string_last_pos_ext", {S("b"), S("abcb"), D(0)}), "0"},
        {Call("string_last_pos_ext", {S("a"), S("abcb"), D(0)}), "1"},
        {Call("string_last_pos_ext", {S("b"), S("abcb"), D(-2)}), "0"},
        {Call("string_last_pos_ext", {S("cb"), S("abcb"), D(4)}), "3"},
        {Call("string_count", {S("aa"), S("aaaa")}), "3"},
        {Call("string_count", {S(""), S("a" + kEAcute)}), "2"},
        {Call("string_count", {S("a"), S("")}), "0"},
        {Call("string_starts_with", {S("hello"), S("he")}), "b:1"},
        {Call("string_starts_with", {S("hello"), S("")}), "b:1"},
        {Call("string_starts_with", {S("he"), S("hello")}), "b:0"},
        {Call("string_ends_with", {S("hello"), S("llo")}), "b:1"},
        {Call("string_ends_with", {S("hello"), S("hel")}), "b:0"},
    };
    EXPECT_EVAL_TABLE(cases);
}

// string_pos on texts long enough that their character facts are kept
// between calls: every answer (asked twice) equals string_pos_ext from the
// first character, which walks the text, and on well-formed texts Python's
// str.find; malformed texts are among them.
TEST_F(LibTest, LongTextPositionsMatchTheWalkAndPython)
{
    // One unit is 8 characters in 14 bytes, with characters of one, two, three and four bytes, so
    // byte offsets and positions drift apart as the text grows.
    const std::string unit = "ab" + kEAcute + "c" + kIdeoSpace + " \xF0\x9F\x98\x80 ";
    // The loop stops at 22 whole units, 308 bytes and 176 characters, so the needle appended to it
    // is expected at position 177.
    std::string mixed;
    while (mixed.size() < 300) mixed += unit;  // long enough for the facts to be kept
    // Cutting at a multiple of the unit size keeps the text well-formed. Eight units are 64
    // characters, which puts the needle that follows at position 65.
    const std::string half = mixed.substr(0, unit.size() * 8);
    const std::string ascii(300, 'x');
    struct Text {
        std::string t;
        bool wellFormed;
    };
    // In the malformed texts a broken sequence changes where characters start. By the rule in
    // RefNext below, \xC3 before NEEDLE takes the N and \xE2\x82 does the same, so the needle no
    // longer begins at a character start. \xF8 takes three bytes, itself and the two x's, and
    // leaves NEEDLE findable.
    const std::vector<Text> texts = {
        {mixed + "NEEDLE", true},          {"NEEDLE" + mixed, true},
        {half + "NEEDLE" + mixed, true},   {ascii + "NEEDLE" + ascii, true},
        {mixed + "\xC3NEEDLE" + mixed, false}, {"\xA9" + mixed + "NEEDLE", false},
        {mixed + "\xF8xxNEEDLE", false},   {ascii + "\xE2\x82NEEDLE", false},
    };
    const std::vector<std::string> needles = {"NEEDLE", kEAcute, "c" + kIdeoSpace, "zz", "\xF0\x9F\x98\x80"};
    std::string pyInput, ours;
    for (const Text& t : texts) {
        for (const std::string& n : needles) {
            std::string pos = Eval(Call("string_pos", {S(n), S(t.t)}));
            // The failure message gets the text's index by subtracting pointers, which works
            // because t is a reference into the vector and not a copy.
            EXPECT_EQ(pos, Eval(Call("string_pos_ext", {S(n), S(t.t), D(1)}))) << n << " in text " << &t - texts.data();
            // Asking again after the first answer exercises the kept facts, which must give the
            // same position as the call that may have built them.
            EXPECT_EQ(pos, Eval(Call("string_pos", {S(n), S(t.t)})));
            // Python's strict decode raises an exception on malformed bytes, which would end the
            // script and lose the answers of the lines after it.
            if (!t.wellFormed) continue;
            // Hex keeps spaces and high bytes out of the input, so each line splits into exactly
            // two fields even though the texts contain spaces. The loop variable must be unsigned:
            // a negative char would print as eight digits and not as two.
            auto hex = [](const std::string& x) {
                std::string h;
                char b[3];
                for (unsigned char c : x) {
                    std::snprintf(b, sizeof b, "%02x", c);
                    h += b;
                }
                return h;
            };
            pyInput += hex(n) + " " + hex(t.t) + "\n";
            // Both strings grow by one line per pair in the same order, so the Python output can
            // be compared as a whole. Pairs skipped above appear in neither.
            ours += pos + "\n";
        }
    }
    // This has to be a writable array, because mkstemp replaces the X's in place with the name it
    // picked.
    char path[] = "/tmp/kn_strpos_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs(pyInput.c_str(), f);
    // Closing flushes the buffered lines and also closes the descriptor from mkstemp. It must come
    // before popen, or Python could read a short file.
    std::fclose(f);
    // The script stands between double quotes for the shell, so it must stay free of double
    // quotes, dollar signs, backquotes and backslashes. find counts from 0 and gives -1 for no
    // match; adding 1 turns that into the builtin's positions from 1, with 0 for no match.
    std::string cmd = std::string("python3 -c \"import sys\nfor l in sys.stdin:\n n,t=l.split()\n "
                                  "print(bytes.fromhex(t).decode().find(bytes.fromhex(n).decode())+1)\" < ") +
                      path + " 2>/dev/null";
    std::string py;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // A line longer than the buffer would arrive in several reads, which does no harm since
        // the pieces are simply appended.
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) py += buf;
        pclose(p);
    }
    std::remove(path);
    // Error output is discarded, so a missing interpreter shows up only as empty output. That
    // skips the comparison on an ordinary machine but fails where the environment variable CI is
    // "true". Mismatches recorded in the loop above still count either way.
    if (py.empty()) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "python3 missing";
        GTEST_SKIP() << "python3 missing";
    }
    EXPECT_EQ(ours, py);
}

TEST_F(LibTest, SlicingAndEditing)
{
    // Out-of-range positions are treated differently by each builtin. Position 0 means the first
    // character for string_copy and string_insert, but makes string_delete return the text
    // unchanged. string_ord_at gives 0 for the slot just past the end, -1 beyond that, and the
    // first character for a negative position. string_replace_all goes left to right without
    // overlap and does not search its own output: "aaa" with "aa" to "b" gives "ba", and "aXa"
    // with "a" to "aa" gives "aaXaa".
    std::vector<EvalCase> cases = {
        {Call("string_copy", {S("hello"), D(2), D(3)}), "s:ell"},
        {Call("string_copy", {S("hello"), D(0), D(2)}), "s:he"},
        {Call("string_copy", {S("hello"), D(9), D(2)}), "s:"},
        {Call("string_copy", {S("hello"), D(4), D(99)}), "s:lo"},
        {Call("string_copy", {S("hello"), D(2), D(-1)}), "s:"},
        {Call("string_copy", {S("a" + kEAcute + "b"), D(2), D(1)}), "s:" + kEAcute},
        {Call("string_char_at", {S("a" + kEAcute), D(2)}), "s:" + kEAcute},
        {Call("string_char_at", {S("ab"), D(3)}), "s:"},
        {Call("string_ord_at", {S("ab"), D(2)}), "98"},
        {Call("string_ord_at", {S("ab"), D(3)}), "0"},
        {Call("string_ord_at", {S("ab"), D(4)}), "-1"},
        {Call("string_ord_at", {S("ab"), D(-4)}), "97"},
        {Call("string_delete", {S("hello"), D(2), D(2)}), "s:hlo"},
        {Call("string_delete", {S("hello"), D(2), D(0)}), "s:hello"},
        {Call("string_delete", {S("hello"), D(0), D(2)}), "s:hello"},
        {Call("string_delete", {S("hello"), D(9), D(2)}), "s:hello"},
        {Call("string_delete", {S("h" + kEAcute + "llo"), D(2), D(3)}), "s:ho"},
        {Call("string_insert", {S("X"), S("abc"), D(2)}), "s:aXbc"},
        {Call("string_insert", {S("X"), S("abc"), D(0)}), "s:Xabc"},
        {Call("string_insert", {S("X"), S("abc"), D(9)}), "s:abcX"},
        {Call("string_replace", {S("a-b-c"), S("-"), S("+")}), "s:a+b-c"},
        {Call("string_replace_all", {S("a-b-c"), S("-"), S("+")}), "s:a+b+c"},
        {Call("string_replace_all", {S("aaa"), S("aa"), S("b")}), "s:ba"},
        {Call("string_replace_all", {S("abc"), S(""), S("x")}), "s:abc"},
        {Call("string_replace_all", {S("aXa"), S("a"), S("aa")}), "s:aaXaa"},
        {Call("string_replace_all", {S(kEAcute + "e" + kEAcute), S(kEAcute), S("E")}), "s:EeE"},
    };
    EXPECT_EVAL_TABLE(cases);
}

TEST_F(LibTest, TrimmingSplittingAndForeach)
{
    // The space inside "in ner" must survive, since trimming works on the ends alone. Both ends
    // mix one-byte and multi-byte blanks, so a trim that handled only ASCII would stop too early.
    const std::string framed = " \t" + kIdeoSpace + "in ner" + kIdeoSpace + "\xC2\xA0\n ";
    // With an array, trimming repeats until no entry fits: "aabab-x" loses "a", then "ab" twice.
    // Empty entries are passed over. For the splits, the third argument drops empty pieces and the
    // fourth limits the number of cuts. Commas inside pieces are printed as they are, so
    // "[s:a,s:,b]" is two elements, "a" and ",b", and "[s:a,b]" is the whole text uncut. Splitting
    // the number 12 by an empty delimiter gives back the number, hence "[12]" without "s:".
    std::vector<EvalCase> cases = {
        {Call("string_trim", {S(framed)}), "s:in ner"},
        {Call("string_trim_start", {S(framed)}), "s:in ner" + kIdeoSpace + "\xC2\xA0\n "},
        {Call("string_trim_end", {S(framed)}), "s: \t" + kIdeoSpace + "in ner"},
        {Call("string_trim", {S(std::string("a\0", 1) + " ")}), "s:a"},
        {Call("string_trim", {S(" \xE2\x80\x8B\xEF\xBB\xBFx\xE2\x80\x8E")}), "s:x\xE2\x80\x8E"},
        {Call("string_trim", {S("   ")}), "s:"},
        {Call("string_trim_start", {S("aabab-x"), Arr({S("ab"), S("a")})}), "s:-x"},
        {Call("string_trim_end", {S("x-abab"), Arr({S("ab"), S("a")})}), "s:x-"},
        {Call("string_trim", {S("abxba"), Arr({S("a"), S("b")})}), "s:x"},
        {Call("string_trim", {S("aab"), Arr({S(""), S("a")})}), "s:b"},
        {Call("string_trim", {S("ab"), Arr({})}), "s:ab"},
        {Call("string_trim", {S("ab"), Arr({S("a"), D(1)})}), "error:string_trim :: argument1 should be an array of strings"},
        {Call("string_trim_start", {S("ab"), Arr({D(1)})}),
         "error:string_trim_start :: argument1 should be an array of strings"},
        {Call("string_trim_end", {S("ab"), S("x")}), "error:string_trim_end :: argument 1 is not an array"},
        {Call("string_trim", {}), "error:string_trim :: function expects either 1 or 2 arguments"},
        {Call("string_trim_start", {S("a"), Arr({}), D(1)}),
         "error:string_trim_start:: function expects either 1 or 2 arguments"},
        {Call("string_trim_end", {}), "error:string_trim_end :: function expects either 1 or 2 arguments"},
        {Call("string_split", {S("a,,b"), S(",")}), "[s:a,s:,s:b]"},
        {Call("string_split", {S("a,,b"), S(","), D(1)}), "[s:a,s:b]"},
        {Call("string_split", {S("a,,b"), S(","), D(0), D(1)}), "[s:a,s:,b]"},
        {Call("string_split", {S(""), S(",")}), "[s:]"},
        {Call("string_split", {S(""), S(","), D(1)}), "[]"},
        {Call("string_split", {D(12), S("")}), "[12]"},
        {Call("string_split", {S("a,b"), S(","), D(0), D(0)}), "[s:a,b]"},
        {Call("string_split", {S(",a,"), S(",")}), "[s:,s:a,s:]"},
        {Call("string_split", {S("a" + kEAcute + "b" + kEAcute), S(kEAcute)}), "[s:a,s:b,s:]"},
        {Call("string_split", {S("a<>b<"), S("<>")}), "[s:a,s:b<]"},
        {Call("string_split_ext", {S("a-b_c"), Arr({S("-"), S("_")})}), "[s:a,s:b,s:c]"},
        {Call("string_split_ext", {S("a-_b"), Arr({S("-"), S("_")}), D(1)}), "[s:a,s:b]"},
        {Call("string_split_ext", {S("a-b_c"), Arr({S("-"), S("_")}), D(0), D(1)}), "[s:a,s:b_c]"},
        {Call("string_split_ext", {S("a-b"), Arr({})}), "[s:a-b]"},
        {Call("string_split_ext", {S("a-b"), Arr({S("")})}), "[s:a-b]"},
        {Call("string_split_ext", {S("a-b"), S("-")}), "error:string_split_ext :: argument 1 is not an array"},
    };
    EXPECT_EVAL_TABLE(cases);
}

// The callback records ("c", position) pairs into a global text.
const char* kForeachProgram = R"(
.code knl_Script_visit args=2 script
    push.v global.seen
    push.v arg.argument0
    add.v.v
    push.v arg.argument1
    call.i string 1
    add.v.v
    push.s ";"
    conv.s.v
    add.v.v
    pop.v.v global.seen
.end
)";

// The callback adds the character, its position and ";" to the global text, so the final text
// shows both which characters were visited and in what order.
TEST_F(LibTest, ForeachWalksForwardAndBackward)
{
    struct Case {
        std::string args;
        const char* seen;
    };
    // A negative position counts from the end and a negative length walks backward, so -1 with -2
    // visits c3, then b2. A walk that reaches the first character stops early, as 1 with -5 does.
    // Without a length it runs to the end. The expected text for the accented character is written
    // as two adjacent literals, because the digit 2 would otherwise be read as part of the hex
    // escape.
    std::vector<Case> cases = {
        {S("abc"), "a1;b2;c3;"},
        {S("abc") + "", "a1;b2;c3;"},
        {S("a" + kEAcute + "c") + D(2), "\xC3\xA9" "2;c3;"},
        {S("abc") + D(-1) + D(-2), "c3;b2;"},
        {S("abc") + D(1) + D(-5), "a1;"},
        {S("abc") + D(2) + D(1), "b2;"},
        {S("abc") + D(0) + D(0), ""},
        {S("abc") + D(9) + D(-2), "4;c3;"},  // the slot past the end is the empty text
        {S("") + D(1) + D(-1), "1;"},
    };
    for (const Case& c : cases) {
        // Arguments in script order: text, function, position, length.
        std::string pushes;
        std::vector<std::string> parts;
        std::string src = c.args;
        // Re-split the snippet into one push per argument (each ends in "conv.?.v\n").
        size_t at = 0;
        // The cuts fall between arguments only if each snippet has exactly one "conv." line, as
        // its last line. A test text containing "conv." would be cut in the wrong place, so new
        // cases must avoid it.
        while (at < src.size()) {
            size_t end = src.find("conv.", at);
            end = src.find('\n', end) + 1;
            parts.push_back(src.substr(at, end - at));
            at = end;
        }
        // The function goes in as the second argument, after the text and before any position and
        // length, so the number of parts is also the argument count of the call.
        parts.insert(parts.begin() + 1, Call("test_method_of", {D(100000)}));
        // Arguments are pushed last to first, so the text is pushed last. The decrement inside the
        // condition lets the unsigned index reach 0 without wrapping in the body.
        for (size_t i = parts.size(); i-- > 0;) pushes += parts[i];
        // main sets the global to the empty text before the call, because the callback reads it
        // before writing it. After the call, popz drops the builtin's own result and the collected
        // text is returned instead.
        std::string prog = std::string(kForeachProgram) + ".code main\n" + S("") + "pop.v.v global.seen\n" + pushes +
                           "call.i string_foreach " + std::to_string(parts.size()) +
                           "\npopz.v\npush.v global.seen\nret.v\n.end\n";
        knasm::AsmProgram p;
        std::string err;
        ASSERT_TRUE(p.Load(prog, &err)) << err;
        RValue r;
        RValue_InitUndefined(&r);
        try {
            ASSERT_TRUE(p.Run("main", &r));
        } catch (ZQKNLException& e) {
            FAIL() << ErrorMessage(e) << "\n" << prog;
        }
        // The result is described before it is freed. The snippet in the message tells which case
        // failed.
        EXPECT_EQ(Describe(r), std::string("s:") + c.seen) << c.args;
        RValue_Free(&r);
    }
}

// Malformed UTF-8 made here: texts cut inside a sequence, lone continuation
// bytes, overlong forms and lead bytes at the very end, fed to every string
// builtin. The results must come back without reading past the text.
TEST_F(LibTest, MalformedTextThroughEveryStringBuiltin)
{
    // The texts with "#" and with a backslash before it are aimed at string_hash_to_newline, where
    // a cut sequence directly follows the character that builtin looks for.
    const std::vector<std::string> texts = {
        "\xE2", "a\xE2\x82", "\xF0\x9F\x98", "\x80\x80\x80", "a\xBF", "\xC0\xAF", "\xE0\x80\xAF",
        "\xF8\x88\x80\x80\x80", "\xFF\xFE", "x\xC3", "\xE3\x80", "#\xE2", "\\#\xF0",
    };
    const char* unary[] = {"string", "ord", "string_length", "string_byte_length", "string_lower", "string_upper",
                           "string_letters", "string_digits", "string_lettersdigits", "string_hash_to_newline",
                           "string_trim", "string_trim_start", "string_trim_end"};
    for (const std::string& t : texts) {
        for (const char* name : unary) {
            std::string d = Eval(Call(name, {S(t)}));
            // Searching backward from index 0 tests only the beginning, so this fails when the
            // call itself reported an error, not when "error:" appears later in a result.
            EXPECT_EQ(d.rfind("error:", 0), std::string::npos) << name << " " << d;
        }
        // The positions run from before the start to past the end: the longest text is 5 bytes, so
        // 7 lies outside every one of them. Results are dropped here, because the point is that
        // the calls return without a bad read.
        for (double pos : {-1.0, 0.0, 1.0, 2.0, 3.0, 7.0}) {
            Eval(Call("string_byte_at", {S(t), D(pos)}));
            Eval(Call("string_copy", {S(t), D(pos), D(3)}));
            Eval(Call("string_char_at", {S(t), D(pos)}));
            Eval(Call("string_ord_at", {S(t), D(pos)}));
            Eval(Call("string_delete", {S(t), D(pos), D(2)}));
            Eval(Call("string_insert", {S("\xE2"), S(t), D(pos)}));
            Eval(Call("string_pos_ext", {S("\x80"), S(t), D(pos)}));
            Eval(Call("string_last_pos_ext", {S("\x80"), S(t), D(pos)}));
        }
        // Using the text as its own needle makes the match end exactly at the text's last byte,
        // where a comparison running one byte too far would leave it. The empty needle covers
        // searches that could otherwise fail to advance.
        for (const std::string& needle : {std::string(""), std::string("\x80"), std::string("\xE2"), t}) {
            Eval(Call("string_pos", {S(needle), S(t)}));
            Eval(Call("string_last_pos", {S(needle), S(t)}));
            Eval(Call("string_count", {S(needle), S(t)}));
            Eval(Call("string_replace_all", {S(t), S(needle), S("\xF0")}));
            Eval(Call("string_split", {S(t), S(needle)}));
            Eval(Call("string_split_ext", {S(t), Arr({S(needle), S("\xC3")})}));
            Eval(Call("string_trim", {S(t), Arr({S(needle)})}));
            Eval(Call("string_starts_with", {S(t), S(needle)}));
            Eval(Call("string_ends_with", {S(t), S(needle)}));
        }
        // The template holds the malformed text, a placeholder that inserts it again, and an open
        // brace at the very end that is never closed.
        Eval(Call("string", {S(t + "{0}{"), S(t)}));
        Eval(Call("string_repeat", {S(t), D(3)}));
        Eval(Call("string_join", {S(t), S(t), S(t)}));
    }
    // A lead byte takes the bytes it announces, ASCII or not.
    EXPECT_EQ(Eval(Call("string_letters", {S("\xC3" "ab")})), "s:b");
    // A cut tail counts as one character and keeps its bytes.
    EXPECT_EQ(Eval(Call("string_length", {S("a\xE2")})), "2");
    // Only the complete letter changes case; the two bytes of the cut character come through
    // untouched.
    EXPECT_EQ(Eval(Call("string_upper", {S("a\xE2\x82")})), "s:A\xE2\x82");
    EXPECT_EQ(Eval(Call("string_char_at", {S("a\xF0\x9F"), D(2)})), "s:\xF0\x9F");
    // The cut sequence is character 2, so position 3 is the slot just past the end and gives 0, as
    // it does for a well-formed text.
    EXPECT_EQ(Eval(Call("string_ord_at", {S("a\xF0\x9F"), D(3)})), "0");
}

}  // namespace

namespace {

// The reference walk: character starts by the first-byte rule, each
// character cut short at the end of the text.
size_t RefNext(const std::string& t, size_t i)
{
    unsigned char b = (unsigned char)t[i];
    // The four-byte test must come before the one for bit 0x20, since \xF0 has that bit as well.
    // Stray bytes get a length too: \x80 counts as 2, \xA9 as 3 and \xFF as 3. The bytes that
    // follow are not checked to be continuation bytes.
    size_t len = b < 0x80 ? 1 : (b & 0xF8) == 0xF0 ? 4 : (b & 0x20) ? 3 : 2;
    // The cap keeps the index within the text: in "a\xE2" the step from 1 goes to 2 and not to 4.
    // Below the end the step is at least one byte, so loops built on it finish.
    return std::min(i + len, t.size());
}
bool At(const std::string& t, size_t i, const std::string& needle)
{
    // The length check comes first because compare throws when its start lies past the end. An
    // empty needle matches at any index up to and including the size.
    return i + needle.size() <= t.size() && t.compare(i, needle.size(), needle) == 0;
}
int RefPos(const std::string& needle, const std::string& t, int start)
{
    // Only a negative start is refused; 0 and 1 both begin at the first character, since the
    // skipping loop below then does nothing.
    if (needle.size() > t.size() || start < 0) return 0;
    size_t i = 0;
    int pos = 1;
    // The position advances together with the byte index. For "b" in "abcb" from 3, two steps lead
    // to index 2 and position 3; "c" does not match, and the next step finds "b" at position 4.
    for (int k = 1; k < start && i < t.size(); k++, pos++) i = RefNext(t, i);
    // The fit is tested by adding to the index rather than subtracting from the size, because an
    // unsigned difference could wrap around.
    for (; i + needle.size() <= t.size(); i = RefNext(t, i), pos++) {
        if (At(t, i, needle)) return pos;
        if (i >= t.size()) break;
    }
    return 0;
}
int RefCount(const std::string& needle, const std::string& t)
{
    int n = 0;
    // The walk moves one character even after a match, which is what makes overlapping matches
    // count.
    for (size_t i = 0; i < t.size(); i = RefNext(t, i)) n += At(t, i, needle);
    return n;
}
std::string RefReplaceAll(const std::string& t, const std::string& needle, const std::string& with)
{
    std::string out;
    // The first index marks where the text not yet written out begins, the second is the scan. The
    // needle must not be empty, or a match would leave both in place and the loop would not end.
    size_t copied = 0, i = 0;
    while (i < t.size()) {
        if (At(t, i, needle)) {
            out += t.substr(copied, i - copied) + with;
            // Scanning goes on right behind the needle, even in the middle of a character. With
            // the needle \xF0\x9F inside a four-byte character, the next step starts at \x98,
            // which the first-byte rule then treats as a two-byte character.
            i = copied = i + needle.size();
        } else {
            i = RefNext(t, i);
        }
    }
    return out + t.substr(copied);
}
std::string RefSplit(const std::string& t, const std::string& delim)
{
    std::string out = "[";
    size_t start = 0, i = 0;
    // As in RefReplaceAll, the delimiter must not be empty. Both conditions stop the scan once a
    // further delimiter can no longer fit.
    while (t.size() - start >= delim.size() && i + delim.size() <= t.size()) {
        if (At(t, i, delim)) {
            out += "s:" + t.substr(start, i - start) + ",";
            i = start = i + delim.size();
        } else {
            i = RefNext(t, i);
        }
    }
    // What follows the last delimiter is added even when it is empty, so ",a," cut at "," ends
    // with an empty third piece.
    return out + "s:" + t.substr(start) + "]";
}

// A text of `n` pieces mixing ASCII runs of every length, characters of two
// to four bytes and malformed sequences, from a fixed generator.
std::string MixedText(uint32_t seed, int n, bool malformed)
{
    // The long piece is 67 ASCII bytes, so it does not fit in a single 64-byte block, and its XYZ
    // falls at varying offsets within the blocks.
    const std::vector<std::string> pieces = {
        "a", "lorem ipsum ", "dolor", ", ", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefXYZ",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\xAF\xD0\xAF", "\xE3\x80\x80",
    };
    const std::vector<std::string> bad = {"\x80", "\xBF\xBF", "\xE2\x82", "\xF0\x9F", "\xF8\x88", "\xFF", "\xC3"};
    std::string t;
    uint32_t x = seed;
    for (int i = 0; i < n; i++) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same text on every
        // platform. The low bits of such a generator repeat quickly, which is why the next line
        // shifts them away.
        x = x * 1103515245u + 12345u;
        uint32_t r = (x >> 8) % 100;
        // About 8 in 100 pieces are broken ones. The generator advances the same way in both
        // modes, so the malformed text of a seed differs from its well-formed one only at the
        // pieces where r is below 8.
        if (malformed && r < 8)
            t += bad[r % bad.size()];
        else
            t += pieces[r % pieces.size()];
    }
    return t;
}

}  // namespace

// Long texts take the 64-byte walk; its answers must be the plain walk's,
// on well-formed and on malformed texts alike.
TEST_F(LibTest, LongTextsAgreeWithThePlainWalk)
{
    for (bool malformed : {false, true}) {
        for (uint32_t seed : {1u, 7u, 99u}) {
            std::string t = MixedText(seed, 600, malformed);
            // \x80 is never a character start in a well-formed text, while \xF0\x9F matches the
            // front half of a four-byte character. The last needle is the text's final 9 bytes,
            // which may begin inside a character, so a match there touches the very end.
            std::vector<std::string> needles = {"XYZ", "\xE2\x82\xAC" "dolor", "\xC3\xA9", "\x80", "\xF0\x9F",
                                                 "ab", "lorem ipsum " "\xE3\x80\x80", t.substr(t.size() - 9)};
            // The two lists are matched by index alone, so each call added must be followed by its
            // expected result before the next one.
            std::vector<std::string> calls, expect;
            for (const std::string& n : needles) {
                calls.push_back(Call("string_pos", {S(n), S(t)}));
                expect.push_back(std::to_string(RefPos(n, t, 1)));
                // Start 70 lies beyond the first 64 bytes whatever the text holds, since a
                // character takes at least one byte.
                for (int start : {2, 70, 301, 1000}) {
                    calls.push_back(Call("string_pos_ext", {S(n), S(t), D(start)}));
                    expect.push_back(std::to_string(RefPos(n, t, start)));
                }
                calls.push_back(Call("string_count", {S(n), S(t)}));
                expect.push_back(std::to_string(RefCount(n, t)));
                calls.push_back(Call("string_replace_all", {S(t), S(n), S("#")}));
                expect.push_back("s:" + RefReplaceAll(t, n, "#"));
                calls.push_back(Call("string_split", {S(t), S(n)}));
                expect.push_back(RefSplit(t, n));
            }
            std::vector<std::string> got = EvalMany(calls);
            // Each call contains the entire generated text, so the message shows only its first
            // 200 bytes.
            for (size_t i = 0; i < calls.size(); i++)
                EXPECT_EQ(got[i], expect[i]) << seed << (malformed ? " malformed " : " ") << calls[i].substr(0, 200);
        }
    }
}
