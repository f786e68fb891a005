// Ini files (text after open, write and close; errors without an open file;
// write-back failures) and load_csv against Python's csv module.
#include <unistd.h>

#include <utility>
#include <vector>

#include "FilesTestUtil.h"

namespace {

using filestest::FilesTest;
using filestest::ReadFile;
using filestest::WriteFile;

TEST_F(FilesTest, IniTextAfterOpenWriteClose) {
    // The ini calls take no handle: they work on the one open file, which stays in memory until
    // ini_close returns its text and writes it.
    ASSERT_TRUE(Call("ini_open", "\"settings.ini\"").ok);
    ASSERT_TRUE(Call("ini_write_string", "\"a\" \"b\" \"c\"").ok);
    // Reals are stored with six decimals in quotes, so 0.5 becomes "0.500000" in the text below
    // and reads back as 0.5.
    ASSERT_TRUE(Call("ini_write_real", "\"a\" \"r\" 0.5").ok);
    EXPECT_EQ(Call("ini_read_real", "\"a\" \"x\" 7").real, 7);
    EXPECT_EQ(Call("ini_read_string", "\"a\" \"x\" 7").text, "7");
    EXPECT_EQ(Call("ini_read_real", "\"a\" \"r\" 7").real, 0.5);
    EXPECT_EQ(Call("ini_key_exists", "\"a\" \"b\"").real, 1);
    EXPECT_EQ(Call("ini_section_exists", "\"nope\"").real, 0);
    ASSERT_TRUE(Call("ini_open", "\"\"").ok);  // keeps the open file
    EXPECT_EQ(Call("ini_read_string", "\"a\" \"b\" \"\"").text, "c");
    const std::string want = "[a]\r\nb=\"c\"\r\nr=\"0.500000\"\r\n";
    EXPECT_EQ(Call("ini_close").text, want);
    EXPECT_EQ(ReadFile(save + "settings.ini"), want);
    // A second close finds no open file and gives an empty string, where the read and write calls
    // would raise.
    EXPECT_EQ(Call("ini_close").text, "");
    // Reopened: deletes reach the file at the close.
    ASSERT_TRUE(Call("ini_open", "\"settings.ini\"").ok);
    ASSERT_TRUE(Call("ini_key_delete", "\"a\" \"r\"").ok);
    EXPECT_EQ(Call("ini_close").text, "[a]\r\nb=\"c\"\r\n");
    EXPECT_EQ(ReadFile(save + "settings.ini"), "[a]\r\nb=\"c\"\r\n");
    // From a string: never written.
    ASSERT_TRUE(Call("ini_open_from_string", "\"[s]\\nk=1\\n\"").ok);
    // Values without quotes and a bare line feed are accepted on reading, though writing produces
    // quotes and CR LF.
    EXPECT_EQ(Call("ini_read_real", "\"s\" \"k\" 0").real, 1);
    ASSERT_TRUE(Call("ini_section_delete", "\"s\"").ok);
    EXPECT_EQ(Call("ini_close").text, "");
}

TEST_F(FilesTest, IniWithoutOpenFileRaises) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"ini_read_string", "\"a\" \"b\" \"c\"", "Trying to read from undefined INI file"},
        {"ini_read_real", "\"a\" \"b\" 1", "Trying to read from undefined INI file"},
        {"ini_key_exists", "\"a\" \"b\"", "Trying to read from undefined INI file"},
        {"ini_section_exists", "\"a\"", "Trying to read from undefined INI file"},
        {"ini_write_string", "\"a\" \"b\" \"c\"", "Trying to write to undefined INI file"},
        {"ini_write_real", "\"a\" \"b\" 1", "Trying to write to undefined INI file"},
        {"ini_key_delete", "\"a\" \"b\"", "Trying to change undefined INI file"},
        {"ini_section_delete", "\"a\"", "Trying to change undefined INI file"},
    };
    // The wording follows the kind of call: reads, writes and deletes each have their own message,
    // and the two existence checks count as reads.
    for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args).error, c.error) << c.name;
}

TEST_F(FilesTest, IniWriteBackFailureIsReported) {
    ASSERT_TRUE(Call("ini_open", "\"locked/s.ini\"").ok);
    ASSERT_TRUE(Call("ini_write_string", "\"a\" \"b\" \"c\"").ok);
    // Put in place after the open, which has not made the folder yet. A plain file called locked
    // then blocks the folder that the close needs.
    WriteFile(save + "locked", "a file where the folder would go");
    const kntest::BuiltinResult r = Call("ini_close");
    // A failed write costs the file and not the return value: the script still gets the full text.
    EXPECT_EQ(r.text, "[a]\r\nb=\"c\"\r\n");
    EXPECT_NE(r.printed.find("Unable to write file locked/s.ini"), std::string::npos) << r.printed;
}

// Cells as Python's csv reader gives them, as "x,y=text" lines.
std::string PythonCells(const std::string& path) {
    // The reference goes to a file beside the input. Empty rows are dropped before numbering, so y
    // counts the rows with content, as the grid does, and newline='' keeps the line breaks inside
    // quoted fields as they are.
    const std::string out = path + ".py.txt";
    const std::string cmd = "python3 -c \"import csv,sys\n"
                            "rows=[r for r in csv.reader(open(sys.argv[1],newline=''),strict=False) if r]\n"
                            "o=open(sys.argv[2],'w',newline='')\n"
                            "[o.write('%d,%d=%s\\n'%(x,y,c)) for y,r in enumerate(rows) for x,c in enumerate(r)]\" '" +
                            path + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return "python failed";
    return ReadFile(out);
}

TEST_F(FilesTest, LoadCsvAgreesWithPythonOnQuotedFields) {
    FILES_REQUIRE_PYTHON();
    // Five records, of which the blank one goes, leave 4 rows of 3. The doubled quotes turn into
    // say "hi", the break inside "two\nlines" starts no new row, and the last row counts without a
    // line end.
    const std::string text =
        "name,quote,n\r\n"
        "\"a,b\",\"say \"\"hi\"\"\",1\r\n"
        "\r\n"
        "\"two\nlines\",x,\"\"\n"
        "last,\"\",3";
    WriteFile(save + "t.csv", text);
    const kntest::BuiltinResult g = Call("load_csv", "\"t.csv\"");
    ASSERT_TRUE(g.ok) << g.error;
    ASSERT_GE(g.real, 0);
    const std::string grid = std::to_string(int(g.real));
    EXPECT_EQ(Call("ds_grid_width", grid).real, 3);
    EXPECT_EQ(Call("ds_grid_height", grid).real, 4);
    std::string ours;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) {
            const kntest::BuiltinResult c =
                Call("ds_grid_get", grid + " " + std::to_string(x) + " " + std::to_string(y));
            ours += std::to_string(x) + "," + std::to_string(y) + "=" + c.text + "\n";
        }
    EXPECT_EQ(ours, PythonCells(save + "t.csv"));
    EXPECT_EQ(Call("load_csv", "5").error, "load_csv - parameter should be a filename");
    EXPECT_EQ(Call("load_csv", "\"missing.csv\"").real, -1);
    WriteFile(save + "empty.csv", "\r\n\n");
    // A file of nothing but line breaks has no row to set a width, so it gives -1 like a missing
    // one.
    EXPECT_EQ(Call("load_csv", "\"empty.csv\"").real, -1);
}

// The first row decides the width: later cells past it are dropped, and
// missing ones stay as made.
TEST_F(FilesTest, LoadCsvGridIsAsWideAsTheFirstRow) {
    struct Case {
        const char* text;
        int width, height;
        std::vector<std::pair<std::string, std::string>> cells;  // "x y" -> text
    };
    // In the last case the two blank lines don't count, which leaves 2 rows; the width of 2 comes
    // from a,b, and e and f are dropped.
    const Case cases[] = {
        {"a\nb,c,d\n", 1, 2, {{"0 0", "a"}, {"0 1", "b"}}},
        {"x,\"1,2\"\r\ny\r\n", 2, 2, {{"0 0", "x"}, {"1 0", "1,2"}, {"0 1", "y"}}},
        {"a,b\n\n\nc,d,e,f\n", 2, 2, {{"1 0", "b"}, {"0 1", "c"}, {"1 1", "d"}}},
    };
    for (const Case& c : cases) {
        WriteFile(bundle + "w.csv", c.text);
        const kntest::BuiltinResult g = Call("load_csv", "\"w.csv\"");
        ASSERT_GE(g.real, 0) << c.text;
        const std::string grid = std::to_string(int(g.real));
        EXPECT_EQ(Call("ds_grid_width", grid).real, c.width) << c.text;
        EXPECT_EQ(Call("ds_grid_height", grid).real, c.height) << c.text;
        for (const auto& [at, text] : c.cells) EXPECT_EQ(Call("ds_grid_get", grid + " " + at).text, text) << c.text;
    }
    WriteFile(bundle + "w.csv", "x,\"1,2\"\r\ny\r\n");
    // The second row has one cell for a width of 2, so the cell at 1 1 keeps the number 0 it had
    // in the new grid.
    const std::string grid = std::to_string(int(Call("load_csv", "\"w.csv\"").real));
    EXPECT_EQ(Call("ds_grid_get", grid + " 1 1").real, 0);  // a missing cell stays as made
}

}  // namespace
