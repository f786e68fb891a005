// Text formatting and conversion builtins, called from bytecode: the text
// form of values, placeholders, fixed-width numbers, code points, bytes,
// case mapping, repetition, filters and joining.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "LibTestUtil.h"

using namespace libtest;

namespace {

// Spelled as UTF-8 bytes: the euro sign U+20AC takes three, the e-acute U+00E9 below takes two.
// Mixed with ASCII they let the length tests tell characters from bytes.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kEAcute = "\xC3\xA9";

TEST_F(LibTest, StringOfValuesAndPlaceholders)
{
    // Expected texts start with "s:" for a string and "error:" for a script error. 3 is written
    // without decimals, 1.5 with two as 1.50, and so is 1e21 although it is whole.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, hence the final 2. An index with a
    // leading zero is no placeholder, so {00} stays, while {{0}} with 7 becomes {7}.
    std::vector<EvalCase> cases = {
        {Call("string", {}), "s:"},
        {Call("string", {D(1.5)}), "s:1.50"},
        {Call("string", {D(3)}), "s:3"},
        {Call("string", {D(-0.0)}), "s:0"},
        {Call("string", {D(0.005)}), "s:0.01"},
        {Call("string", {D(1e21)}), "s:1000000000000000000000.00"},
        {Call("string", {D(9007199254740993.0)}), "s:9007199254740992"},
        {Call("string", {D(NAN)}), "s:NaN"},
        {Call("string", {D(INFINITY)}), "s:inf"},
        {Call("string", {S("x")}), "s:x"},
        {Call("string", {D(5), D(6)}), "s:5"},
        {Call("string", {S("{0} and {1} and {0}"), S("a"), S("b")}), "s:a and b and a"},
        {Call("string", {S("{2}"), S("a")}), "s:{2}"},
        {Call("string", {S("{{0}}"), D(7)}), "s:{7}"},
        {Call("string", {S("{00}{01}{1}"), S("a"), S("b")}), "s:{00}{01}b"},
        {Call("string", {S("{1}{0}"), S("{1}"), S("x")}), "s:x{1}"},  // values are not scanned again
        {Call("string", {S("{10}{1}"), S("a"), S("b")}), "s:{10}b"},
        {Call("string", {S(kEuro + "{0}" + kEAcute), D(2.25)}), "s:" + kEuro + "2.25" + kEAcute},
        {Call("string", {S("{0"), S("a")}), "s:{0"},
        {Call("string", {S(""), S("a")}), "s:"},
        {Call("string_ext", {S("{0}-{1}"), Arr({D(1), S("b")})}), "s:1-b"},
        {Call("string_ext", {S("a{0}"), Arr({})}), "s:a{0}"},
        {Call("string_ext", {D(1), Arr({})}), "error:string_ext :: argument 0 is not a string"},
        {Call("string_ext", {S("a"), D(1)}), "error:string_ext :: argument 1 is not an array"},
    };
    EXPECT_EVAL_TABLE(cases);
}

TEST_F(LibTest, FormatCodePointsAndBytes)
{
    // The width of string_format is the places before the point plus the decimals, plus one for
    // the point if there are decimals: 4 and 2 make 7, so 3.14 gets three spaces. Exact halves go
    // to the even neighbour (2.5 gives 2, 3.5 gives 4). Byte positions start at 1; reading at 0 or
    // 10 in "abc" gives the nearest byte, while writing outside is an error.
    std::vector<EvalCase> cases = {
        {Call("string_format", {D(3.14159), D(4), D(2)}), "s:   3.14"},
        {Call("string_format", {D(-1), D(0), D(0)}), "s:-1"},
        {Call("string_format", {D(2.5), D(0), D(0)}), "s:2"},
        {Call("string_format", {D(3.5), D(0), D(0)}), "s:4"},
        {Call("string_format", {S("abc"), D(5), D(2)}), "s:abc"},
        {Call("string_format", {D(NAN), D(5), D(0)}), "s:  nan"},
        {Call("string_format", {D(-INFINITY), D(2), D(1)}), "s:-inf"},
        {Call("string_format", {D(1), D(-3), D(-2)}), "s:1"},
        {Call("string_format", {D(1), D(300), D(0)}), "s:" + std::string(299, ' ') + "1"},
        {Call("chr", {D(0x20AC)}), "s:" + kEuro},
        {Call("chr", {D(65)}), "s:A"},
        {Call("chr", {D(0)}), "s:"},
        {Call("chr", {D(0x1F600)}), "s:\xF0\x9F\x98\x80"},
        {Call("chr", {D(-1)}), "s:\xF7\xBF\xBF\xBF"},
        {Call("ansi_char", {D(0x1E9)}), "s:\xE9"},
        {Call("ansi_char", {D(256)}), "s:"},
        {Call("ord", {S("")}), "0"},
        {Call("ord", {S(kEuro + "x")}), "8364"},
        {Call("ord", {S("\xE2\x82")}), "65533"},
        {Call("string_length", {S("a" + kEAcute + kEuro)}), "3"},
        {Call("string_byte_length", {S("a" + kEAcute + kEuro)}), "6"},
        {Call("string_length", {D(12.5)}), "5"},
        {Call("string_byte_at", {S("abc"), D(0)}), "97"},
        {Call("string_byte_at", {S("abc"), D(10)}), "99"},
        {Call("string_byte_at", {S(""), D(1)}), "0"},
        {Call("string_set_byte_at", {S("abc"), D(2), D(0x158)}), "s:aXc"},
        {Call("string_set_byte_at", {S("abc"), D(4), D(65)}),
         "error:string_set_byte_at : index beyond end of string"},
        {Call("string_set_byte_at", {S("abc"), D(0), D(65)}),
         "error:string_set_byte_at : index beyond end of string"},
    };
    EXPECT_EVAL_TABLE(cases);
}

TEST_F(LibTest, RepeatFiltersHashesAndJoins)
{
    // A repeat count of zero or below gives an empty text. The letter and digit filters keep ASCII
    // characters, so the e-acute is dropped. A # becomes CR LF and a backslash before it makes it
    // a plain #, so two backslashes and # leave one backslash and #. A negative count walks
    // backwards: from offset -1, the last item, -2 takes c and then b.
    std::vector<EvalCase> cases = {
        {Call("string_repeat", {S("ab"), D(3)}), "s:ababab"},
        {Call("string_repeat", {S("ab"), D(0)}), "s:"},
        {Call("string_repeat", {S("ab"), D(-2)}), "s:"},
        {Call("string_repeat", {S("abc"), D(1e9)}), "error:string_repeat :: string too long"},
        {Call("string_letters", {S("a1 b2" + kEAcute)}), "s:ab"},
        {Call("string_digits", {S("a1 b2" + kEAcute)}), "s:12"},
        {Call("string_lettersdigits", {S("a1 b2" + kEAcute + "_Z")}), "s:a1b2Z"},
        {Call("string_hash_to_newline", {S("a#b\\#c")}), "s:a\r\nb#c"},
        {Call("string_hash_to_newline", {S("##\\\\#")}), "s:\r\n\r\n\\#"},
        {Call("string_concat", {S("a"), D(1), D(2.5)}), "s:a12.50"},
        {Call("string_concat", {}), "error:string_concat :: needs at least 1 argument to operate on"},
        {Call("string_join", {S(", "), D(1), D(2), D(3)}), "s:1, 2, 3"},
        {Call("string_join", {S(",")}), "s:"},
        {Call("string_join", {S(","), S("only")}), "s:only"},
        {Call("string_concat_ext", {Arr({S("a"), S("b"), S("c")}), D(-1), D(-2)}), "s:cb"},
        {Call("string_concat_ext", {Arr({S("a"), S("b"), S("c")})}), "s:abc"},
        {Call("string_concat_ext", {Arr({S("a"), S("b"), S("c")}), D(5), D(-2)}), "s:c"},
        {Call("string_concat_ext", {Arr({S("a")}), D(1)}), "s:"},
        {Call("string_concat_ext", {D(3)}), "error:string_concat_ext :: argument 0 is not an array"},
        {Call("string_join_ext", {S("-"), Arr({S("a"), S("b"), S("c")}), D(1)}), "s:b-c"},
        {Call("string_join_ext", {S("-"), Arr({S("a"), S("b"), S("c")}), D(2), D(-9)}), "s:c-b-a"},
        {Call("string_join_ext", {S("-")}), "s:"},
        {Call("string_join_ext", {S("-"), S("x")}), "error:string_join_ext :: argument 1 is not an array"},
    };
    EXPECT_EVAL_TABLE(cases);
}

// Joins and placeholders build their result in one go, on the stack below a
// size and in a block of its own above it, and take up to sixteen values
// without the heap: results and value counts on both sides of those limits,
// with the arguments pushed as constants and read from locals, strings and
// other kinds mixed, an empty piece and a format that is not a string.
TEST_F(LibTest, JoinsAndPlaceholdersAroundTheirBufferSizes)
{
    std::vector<EvalCase> cases;
    // The same calls with every argument read from a local, as compiled code
    // passes them (the interpreter may then read them where they lie).
    auto fromLocals = [](const std::string& name, const std::vector<std::string>& args) {
        // Emits code that stores each argument in its own local and then pushes the locals from
        // last to first, so that argument 0 is pushed last: with two arguments, p1 and then p0.
        // The test i-- > 0 ends the loop at zero before the unsigned index could be used after
        // wrapping.
        std::string code;
        for (size_t i = 0; i < args.size(); i++) code += args[i] + "pop.v.v local.p" + std::to_string(i) + "\n";
        for (size_t i = args.size(); i-- > 0;) code += "push.v local.p" + std::to_string(i) + "\n";
        return code + "call.i " + name + " " + std::to_string(args.size()) + "\n";
    };
    // The lengths sit just below, at and above 256 and 480, with one far beyond both. len counts a
    // and b together; separators and other pieces come on top, such as four bytes for the join
    // that uses ", " twice.
    for (int len : {254, 255, 256, 257, 479, 480, 481, 4096}) {
        // b takes the remainder so that the two add up to len when it is odd: 255 gives 127 and
        // 128.
        const std::string a(size_t(len / 2), 'a'), b(size_t(len - len / 2), 'b');
        cases.push_back({fromLocals("string_concat", {S(a), S(b)}), "s:" + a + b});
        cases.push_back({fromLocals("string_concat", {S(a), S(""), S(b)}), "s:" + a + b});
        cases.push_back({fromLocals("string_concat", {S(a), D(7), S(b)}), "s:" + a + "7" + b});
        cases.push_back({fromLocals("string_join", {S(", "), S(a), S(b), S("")}), "s:" + a + ", " + b + ", "});
        cases.push_back({fromLocals("string_join", {D(0), S(a), S(b)}), "s:" + a + "0" + b});
        cases.push_back({fromLocals("string", {S("{1}<{0}>{2}"), S(b), S(a), S("")}), "s:" + a + "<" + b + ">"});
        cases.push_back({fromLocals("string", {S("{0}{1}"), S(a), D(2.5)}), "s:" + a + "2.50"});
        cases.push_back({fromLocals("string", {D(3), S(a), S(b)}), "s:3"});
        cases.push_back({Call("string_concat", {S(a), S(b)}), "s:" + a + b});
        cases.push_back({Call("string_concat", {S(a), D(7), S(b)}), "s:" + a + "7" + b});
        cases.push_back({Call("string_join", {S(","), S(a), S(b)}), "s:" + a + "," + b});
        cases.push_back({Call("string_concat_ext", {Arr({S(a), S(b)})}), "s:" + a + b});
        cases.push_back({Call("string", {S("{1}{0}"), S(b), S(a)}), "s:" + a + b});
        cases.push_back({Call("string", {S(a + "{0}"), S(b)}), "s:" + a + b});
    }
    for (int n : {15, 16, 17, 24}) {
        std::string format, want, call;
        // Placeholders run from the highest index down, so the result shows the values in reverse
        // of their argument order. Value i is i * 3: for n = 15 the text starts with 42.39.36. and
        // ends with 0. after the last step.
        for (int i = n - 1; i >= 0; i--) {
            format += "{" + std::to_string(i) + "}.";
            want += std::to_string(i * 3) + ".";
            call += D(i * 3);  // the last argument is pushed first
        }
        // The format is argument 0 and so is pushed after the values, which makes n + 1 arguments.
        call += S(format) + "call.i string " + std::to_string(n + 1) + "\n";
        cases.push_back({call, "s:" + want});
        std::vector<std::string> args = {S(format)};
        for (int i = 0; i < n; i++) args.push_back(S(std::to_string(i * 3)));
        cases.push_back({fromLocals("string", args), "s:" + want});
    }
    EXPECT_EVAL_TABLE(cases);
}

// Case mapping follows the environment's locale, read per call: a UTF-8
// locale maps accented letters, the plain C locale only ASCII. Neither
// changes the process locale.
TEST_F(LibTest, CaseMappingFollowsTheEnvironmentLocale)
{
    const char* savedAll = std::getenv("LC_ALL");
    const char* savedLang = std::getenv("LANG");
    // Copies are taken because the pointers from getenv may no longer show the old text once
    // setenv has run. From here on the pointers just tell whether each variable was set.
    std::string saved = savedAll ? savedAll : "", lang = savedLang ? savedLang : "";
    const std::string mixed = "aB" + kEAcute + "\xC3\x9F" + "\xC3\x89z";  // a B e-acute sharp-s E-acute z
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(Eval(Call("string_upper", {S(mixed)})), "s:AB\xC3\x89\xC3\x9F\xC3\x89Z");
    EXPECT_EQ(Eval(Call("string_lower", {S(mixed)})), "s:ab\xC3\xA9\xC3\x9F\xC3\xA9z");
    // The dotless i has a two-byte upper case of one byte less: each keeps its own length.
    EXPECT_EQ(Eval(Call("string_upper", {S("\xC4\xB1")})), "s:I");
    unsetenv("LC_ALL");
    unsetenv("LANG");
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(Eval(Call("string_upper", {S(mixed)})), "s:AB" + kEAcute + "\xC3\x9F\xC3\x89Z");
    EXPECT_EQ(Eval(Call("string_lower", {S(mixed)})), "s:ab" + kEAcute + "\xC3\x9F\xC3\x89z");
    // With a null second argument setlocale reports the current locale without changing it. C is
    // what a program starts with, so the mappings above did not switch it.
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    if (savedAll)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    // LANG was removed above, so it simply stays unset when it was not there before.
    if (savedLang) setenv("LANG", lang.c_str(), 1);
}

// Long texts map sixteen ASCII bytes at a time: letters at every offset of a
// block, the block's neighbours of the letter ranges ('@', '[', '`', '{'),
// and a two-byte letter at each offset around the block edges.
TEST_F(LibTest, CaseMappingOfLongTexts)
{
    const char* savedAll = std::getenv("LC_ALL");
    std::string saved = savedAll ? savedAll : "";
    setenv("LC_ALL", "C.UTF-8", 1);
    // The text is 44 bytes long, two whole blocks of sixteen and a rest of 12. It must not get
    // shorter than 40, the largest offset below, or substr would throw.
    const std::string ascii = "@AZ[`az{ 0Mm~\x7f-hello World, QUICK brown fox!";
    std::string upper, lower;
    // The expected texts are worked out byte by byte from fixed ASCII ranges, independent of the
    // locale; upper and lower case lie 32 apart.
    for (char c : ascii) {
        upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    // At offset 15 the two bytes of the e-acute fall on both sides of the first block edge, at 31
    // on both sides of the second. The further copy of the text starts at byte 46, so its letters
    // sit at other positions within a block.
    for (size_t at : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(31), size_t(40)}) {
        const std::string text = ascii.substr(0, at) + kEAcute + ascii.substr(at) + ascii;
        EXPECT_EQ(Eval(Call("string_upper", {S(text)})), "s:" + upper.substr(0, at) + "\xC3\x89" + upper.substr(at) + upper)
            << at;
        EXPECT_EQ(Eval(Call("string_lower", {S(text)})), "s:" + lower.substr(0, at) + kEAcute + lower.substr(at) + lower)
            << at;
    }
    if (savedAll)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

}  // namespace

namespace {

// Values of the format table: exact halves at several places, values just
// off a half, negatives, huge and tiny magnitudes, NaN and the infinities.
std::vector<double> FormatValues()
{
    std::vector<double> v = {0.5,   1.5,    2.5,   -2.5,   0.125, 0.375, -0.625, 1.005, 2.675, 1e21,
                             -1e21, 1e300,  1e-300, 0.0,   -0.0,  123.456, -9.995, 99.995, 4503599627370497.5,
                             NAN,   INFINITY, -INFINITY, 3.14159, 1234567.891, -0.0049};
    // Adds -1.375 to 1.625 in steps of 0.25. Each is an odd multiple of 1/8, exact in binary and
    // so a true tie when rounded to two decimals.
    for (int i = -6; i <= 6; i++) v.push_back(i * 0.25 + 0.125);
    return v;
}

std::string Printf(double x, int w, int p)
{
    // The longest text is 1e300 with 20 decimals: 301 digits, a point and 20 more, 322 bytes,
    // which fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%*.*f", w, p, x);
    return buf;
}

}  // namespace

// string_format against the C library's printf and Python's '%*.*f' for a
// generated table; Python is required where CI=true.
TEST_F(LibTest, FormatMatchesPrintfAndPython)
{
    struct Row {
        double x;
        int d, p;
    };
    std::vector<Row> rows;
    for (double x : FormatValues())
        for (int d : {0, 1, 4, 12})
            for (int p : {0, 1, 2, 3, 7, 20}) rows.push_back({x, d, p});
    std::string input;
    for (const Row& r : rows) {
        char line[96];
        // Seventeen significant digits carry a double to Python without loss. The width is worked
        // out as string_format does it: d = 4 and p = 2 give 7, while p = 0 gives 4 with no room
        // for a point.
        std::snprintf(line, sizeof line, "%.17g %d %d\n", r.x, r.d + r.p + (r.p > 0 ? 1 : 0), r.p);
        input += line;
    }
    const char* tmp = std::getenv("KN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::string in = dir + "/format_" + std::to_string(getpid()) + ".txt";
    {
        FILE* f = std::fopen(in.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(input.c_str(), f);
        std::fclose(f);
    }
    // The brackets keep each result's leading spaces and tell results from error messages, which
    // 2>&1 sends into the same pipe.
    std::string cmd = "python3 -c \"import sys\nfor l in open(sys.argv[1]):\n x, w, p = l.split()\n "
                      "print('[%*.*f]' % (int(w), int(p), float(x)))\" '" + in + "' 2>&1";
    std::vector<std::string> python;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::string s = line;
            // Takes what lies between the brackets and drops the newline after them: "[  nan]"
            // gives the five characters "  nan". Lines that do not start with a bracket are
            // skipped.
            if (s.size() >= 2 && s.front() == '[') python.push_back(s.substr(1, s.rfind(']') - 1));
        }
        pclose(p);
    }
    std::remove(in.c_str());
    const char* ci = std::getenv("CI");
    // A missing interpreter or a script that stopped midway gives another number of lines, and the
    // indexes would no longer match. The comparison with Python is then left out, which counts as
    // a failure if CI is true; printf is still checked.
    bool pythonRan = python.size() == rows.size();
    if (!pythonRan && ci && std::string(ci) == "true") ADD_FAILURE() << "python3 is needed for the format oracle";
    std::vector<std::string> calls;
    for (const Row& r : rows) calls.push_back(Call("string_format", {D(r.x), D(r.d), D(r.p)}));
    std::vector<std::string> results = EvalMany(calls);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        int w = r.d + r.p + (r.p > 0 ? 1 : 0);
        const std::string& got = results[i];
        EXPECT_EQ(got, "s:" + Printf(r.x, w, r.p)) << r.x << " " << r.d << " " << r.p;
        if (pythonRan) {
            EXPECT_EQ(got, "s:" + python[i]) << r.x << " " << r.d << " " << r.p;
        }
    }
}
