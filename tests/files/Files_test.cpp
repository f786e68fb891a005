// The file builtins from bytecode: text files byte for byte (CR LF on write,
// byte-order mark skipped on read), binary files, the 31-slot tables and
// their messages, the two file places, names, searches and write-back
// failures.
#include <sys/stat.h>

#include <algorithm>

#include "FilesTestUtil.h"

namespace {

using filestest::FilesTest;
using filestest::ReadFile;
using filestest::WriteFile;

// TearDown frees a test's files, so the first text file here gets handle 1 and the calls after it
// can pass 1 as a literal.
TEST_F(FilesTest, TextWrittenWithCrLfByteForByte) {
    // The name goes in as Out.txt and is looked up below as out.txt: names are put in lower case
    // on their way into the save area.
    EXPECT_EQ(Call("file_text_open_write", "\"Out.txt\"").real, 1);
    ASSERT_TRUE(Call("file_text_write_string", "1 \"a\"").ok);
    ASSERT_TRUE(Call("file_text_writeln", "1").ok);
    ASSERT_TRUE(Call("file_text_write_real", "1 1.5").ok);
    // A lone line feed becomes CR LF, while a pair already there stays one pair. With the trailing
    // space that writing a real adds, 1.5 followed by "\nx\ny\r\nz" ends up as "1.5
    // \r\nx\r\ny\r\nz".
    ASSERT_TRUE(Call("file_text_write_string", "1 \"\\nx\\ny\\r\\nz\"").ok);
    // Nothing reaches the disk before the close.
    EXPECT_FALSE(std::ifstream(save + "out.txt").good());
    ASSERT_TRUE(Call("file_text_close", "1").ok);
    EXPECT_EQ(ReadFile(save + "out.txt"), "a\r\n1.5 \r\nx\r\ny\r\nz");
}

TEST_F(FilesTest, TextReadSkipsByteOrderMarkAndKeepsLineBreaks) {
    // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
    // so the a and b of "ab" would become part of it.
    WriteFile(save + "in.txt", "\xEF\xBB\xBF" "ab\r\ncd\n2.5 x");
    EXPECT_EQ(Call("file_text_open_read", "\"in.txt\"").real, 1);
    // Reading a string stops in front of the line break and leaves it there. So eoln is true next,
    // and readln gives back just "\r\n", the rest of the line with its break.
    EXPECT_EQ(Call("file_text_read_string", "1").text, "ab");
    EXPECT_EQ(Call("file_text_eoln", "1").real, 1);
    EXPECT_EQ(Call("file_text_readln", "1").text, "\r\n");
    EXPECT_EQ(Call("file_text_read_string", "1").text, "cd");
    EXPECT_EQ(Call("file_text_readln", "1").text, "\n");
    // The real ends at the space, so readln still returns " x". That was the last text, which
    // makes eof true, and one more readln gives an empty string.
    EXPECT_EQ(Call("file_text_read_real", "1").real, 2.5);
    EXPECT_EQ(Call("file_text_readln", "1").text, " x");
    EXPECT_EQ(Call("file_text_eof", "1").real, 1);
    EXPECT_EQ(Call("file_text_readln", "1").text, "");
    ASSERT_TRUE(Call("file_text_close", "1").ok);
    // From a string: the same reader, nothing written anywhere.
    EXPECT_EQ(Call("file_text_open_from_string", "\"p\\r\\nq\"").real, 1);
    EXPECT_EQ(Call("file_text_read_string", "1").text, "p");
    EXPECT_EQ(Call("file_text_close", "1").ok, true);
    EXPECT_EQ(Call("file_text_open_from_string", "5").real, -1);
}

TEST_F(FilesTest, AppendCopiesTheBundleFileAndWritesAtTheEnd) {
    WriteFile(bundle + "log.txt", "old");
    EXPECT_EQ(Call("file_exists", "\"log.txt\"").real, 1);  // in the bundle only
    EXPECT_EQ(Call("file_delete", "\"log.txt\"").real, 0);  // the bundle is never written
    EXPECT_EQ(Call("file_text_open_append", "\"log.txt\"").real, 1);
    ASSERT_TRUE(Call("file_text_write_string", "1 \"+new\"").ok);
    ASSERT_TRUE(Call("file_text_close", "1").ok);
    EXPECT_EQ(ReadFile(save + "log.txt"), "old+new");
    EXPECT_EQ(ReadFile(bundle + "log.txt"), "old");
    EXPECT_EQ(Call("file_delete", "\"log.txt\"").real, 1);
}

TEST_F(FilesTest, BinaryReadWriteKeepsOtherBytes) {
    WriteFile(save + "data.bin", std::string("0123456789"));
    EXPECT_EQ(Call("file_bin_open", "\"data.bin\" 2").real, 1);
    EXPECT_EQ(Call("file_bin_size", "1").real, 10);
    EXPECT_EQ(Call("file_bin_read_byte", "1").real, '0');
    // Reading the byte moved the position to 1, so the write needs this seek to hit the first
    // byte. Without it the digit 1 would be overwritten and not the 0.
    ASSERT_TRUE(Call("file_bin_seek", "1 0").ok);
    ASSERT_TRUE(Call("file_bin_write_byte", "1 321").ok);  // low 8 bits: 0x41
    EXPECT_EQ(Call("file_bin_position", "1").real, 1);
    // Position 10 equals the size, one past the last byte, so 66 (B) is added as an eleventh byte.
    // The A at the front comes from 321 - 256 = 65.
    ASSERT_TRUE(Call("file_bin_seek", "1 10").ok);
    ASSERT_TRUE(Call("file_bin_write_byte", "1 66").ok);  // grows at the end
    ASSERT_TRUE(Call("file_bin_close", "1").ok);
    EXPECT_EQ(ReadFile(save + "data.bin"), "A123456789B");
    // Read-write without writing leaves the file as it was.
    EXPECT_EQ(Call("file_bin_open", "\"data.bin\" 2").real, 1);
    ASSERT_TRUE(Call("file_bin_close", "1").ok);
    EXPECT_EQ(ReadFile(save + "data.bin"), "A123456789B");
    // Rewrite empties it.
    EXPECT_EQ(Call("file_bin_open", "\"data.bin\" 0").real, 1);
    kntest::BuiltinResult r = Call("file_bin_write_byte", "1 7");  // ignored in read mode
    EXPECT_TRUE(r.ok);
    // Rewrite also turns a handle opened for reading into one that writes: the 7 before it is
    // dropped, the 67 after it is kept, and the file ends as the single byte C.
    ASSERT_TRUE(Call("file_bin_rewrite", "1").ok);
    ASSERT_TRUE(Call("file_bin_write_byte", "1 67").ok);
    ASSERT_TRUE(Call("file_bin_close", "1").ok);
    EXPECT_EQ(ReadFile(save + "data.bin"), "C");
    r = Call("file_bin_open", "\"missing.bin\" 0");
    EXPECT_EQ(r.real, -1);
    EXPECT_NE(r.printed.find("Error opening binary file missing.bin\n"), std::string::npos) << r.printed;
}

// Dead, never-made and wrong-state handles get their message, never a crash.
TEST_F(FilesTest, BadHandlesGetTheirMessages) {
    // Handle 1 is a reader and handle 2 a writer, which gives the wrong-state rows: readln on 2
    // and write_string on 1. The other numbers are either in range but unopened (5, 7, 31) or
    // outside 1 to 31 (-3, 0, 32, 40, 99), and both kinds get the message of the function called.
    EXPECT_EQ(Call("file_text_open_from_string", "\"x\"").real, 1);
    EXPECT_EQ(Call("file_text_open_write", "\"w.txt\"").real, 2);
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"file_bin_read_byte", "40", "File is not opened."},
        {"file_bin_seek", "0 1", "File is not opened."},
        {"file_bin_size", "-3", "File is not opened."},
        {"file_bin_close", "7", "Trying to close unopened file."},
        {"file_bin_rewrite", "31", "Trying to rewrite unopened file."},
        {"file_text_read_string", "5", "File is not opened for reading."},
        {"file_text_readln", "2", "File is not opened for reading."},
        {"file_text_eof", "99", "File is not opened for reading."},
        {"file_text_write_string", "1 \"a\"", "File not opened for writing."},
        {"file_text_writeln", "32", "File not opened for writing."},
        {"file_text_close", "0", "Trying to close text file that has not been opened."},
        {"file_text_close", "32", "Trying to close text file that has not been opened."},
        {"filename_path", "undefined", "null string passed to filename_path"},
        {"filename_dir", "undefined", "null string passed to filename_dir"},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = Call(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name << " " << c.args;
        EXPECT_EQ(r.error, c.error) << c.name << " " << c.args;
    }
    // A closed file is dead again.
    ASSERT_TRUE(Call("file_text_close", "1").ok);
    EXPECT_EQ(Call("file_text_read_string", "1").error, "File is not opened for reading.");
}

TEST_F(FilesTest, ThirtySecondOpenFileIsRefused) {
    for (int i = 1; i <= 31; ++i)
        ASSERT_EQ(Call("file_bin_open", "\"f" + std::to_string(i) + ".bin\" 1").real, i);
    kntest::BuiltinResult r = Call("file_bin_open", "\"f32.bin\" 1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Cannot open another file (maximum exceeded).");
    // With 31 slots taken, closing 17 leaves one hole, and the next open must fill it. A table
    // that just counted upwards would refuse here.
    ASSERT_TRUE(Call("file_bin_close", "17").ok);
    EXPECT_EQ(Call("file_bin_open", "\"again.bin\" 1").real, 17);
    // The 31 binary files are still open at this point: text files have a table of their own, so a
    // full binary table takes no slot from them.
    for (int i = 1; i <= 31; ++i) ASSERT_EQ(Call("file_text_open_from_string", "\"t\"").real, i);
    r = Call("file_text_open_write", "\"t32.txt\"");
    EXPECT_EQ(r.error, "Cannot open another file (maximum exceeded).");
}

TEST_F(FilesTest, NamesLeavingTheSaveAreaAreRefused) {
    // The second name goes into a and then up twice, which is one level above the save area. The
    // third reaches the builtin as ..\escape.txt, so a backslash counts as a separator too.
    for (const char* name : {"\"../escape.txt\"", "\"a/../../escape.txt\"", "\"..\\\\escape.txt\""}) {
        const kntest::BuiltinResult r = Call("file_text_open_write", name);
        EXPECT_EQ(r.real, -1) << name;
        EXPECT_NE(r.printed.find("ERROR!!! :: Failed to open file"), std::string::npos) << r.printed;
        EXPECT_EQ(Call("file_bin_open", std::string(name) + " 1").real, -1) << name;
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/home/.config/escape.txt").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/home/escape.txt").c_str(), &st), 0);
}

TEST_F(FilesTest, FailedWriteBackIsReported) {
    // Opening already makes the folder blocked, but the text waits in memory until the close. So
    // rmdir, which takes only an empty folder, can succeed below.
    EXPECT_EQ(Call("file_text_open_write", "\"blocked/f.txt\"").real, 1);
    ASSERT_TRUE(Call("file_text_write_string", "1 \"lost?\"").ok);
    // The folder the file goes to turns into a plain file before the close.
    ASSERT_EQ(rmdir((save + "blocked").c_str()), 0);
    WriteFile(save + "blocked", "in the way");
    // The loss shows only as printed text: the close itself still counts as ok.
    const kntest::BuiltinResult r = Call("file_text_close", "1");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.printed.find("Unable to write file"), std::string::npos) << r.printed;
    EXPECT_NE(r.printed.find("blocked/f.txt"), std::string::npos) << r.printed;
}

TEST_F(FilesTest, WholeFilesAndFolders) {
    WriteFile(bundle + "b.txt", "bundle");
    // The source is found in the bundle, the target goes to the save area, and the missing folder
    // copies is made on the way. Copy reports success as 0 and failure as -1, unlike rename and
    // directory_create, which give 1 for success.
    EXPECT_EQ(Call("file_copy", "\"b.txt\" \"copies/c.txt\"").real, 0);
    EXPECT_EQ(ReadFile(save + "copies/c.txt"), "bundle");
    kntest::BuiltinResult r = Call("file_copy", "\"none.txt\" \"d.txt\"");
    EXPECT_EQ(r.real, -1);
    EXPECT_NE(r.printed.find("Unable to open source file none.txt\n"), std::string::npos);
    EXPECT_EQ(Call("file_rename", "\"copies/c.txt\" \"copies/e.txt\"").real, 1);
    EXPECT_EQ(ReadFile(save + "copies/e.txt"), "bundle");
    EXPECT_EQ(Call("file_rename", "\"b.txt\" \"z.txt\"").kind, "undefined");  // not in the save area
    EXPECT_EQ(Call("directory_exists", "\"copies\"").real, 1);
    EXPECT_EQ(Call("directory_create", "\"deep/er/still\"").real, 1);
    EXPECT_EQ(Call("directory_exists", "\"deep/er/still\"").real, 1);
    ASSERT_TRUE(Call("directory_destroy", "\"deep\"").ok);
    EXPECT_EQ(Call("directory_exists", "\"deep\"").real, 0);
    EXPECT_EQ(Call("file_attributes", "\"b.txt\" 0").real, 0);
}

TEST_F(FilesTest, FileSearchListsEachNameOnce) {
    WriteFile(save + "one.sav", "1");
    WriteFile(save + "two.sav", "2");
    WriteFile(bundle + "two.sav", "2");
    WriteFile(bundle + "three.sav", "3");
    WriteFile(bundle + "other.txt", "x");
    std::vector<std::string> names;
    kntest::BuiltinResult r = Call("file_find_first", "\"*.sav\" 0");
    while (r.ok && !r.text.empty()) {
        names.push_back(r.text);
        r = Call("file_find_next");
    }
    // The order of the names may depend on the file system, so they are sorted before the
    // comparison. two.sav lies in both places and must still appear once.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.sav", "three.sav", "two.sav"}));
    ASSERT_TRUE(Call("file_find_close").ok);
    EXPECT_EQ(Call("file_find_next").text, "");
    EXPECT_EQ(Call("file_find_first", "\"*.none\" 0").text, "");
}

TEST_F(FilesTest, FileNameFunctions) {
    struct Case {
        const char* name;
        const char* args;
        const char* want;
    } cases[] = {
        {"filename_name", "\"a/b\\\\c.txt\"", "c.txt"},
        {"filename_name", "\"plain\"", "plain"},
        {"filename_path", "\"dir/sub/f.txt\"", "dir/sub/"},
        {"filename_path", "\"\"", ""},
        {"filename_dir", "\"dir/sub/f.txt\"", "dir/sub"},
        {"filename_drive", "\"/x/y\"", "/x/y"},
        {"filename_ext", "\"a.tar.gz\"", ".gz"},
        {"filename_ext", "\"noext\"", ""},
        {"filename_change_ext", "\"f.txt\" \".dat\"", "f.dat"},
        {"filename_change_ext", "\"f\" \"dat\"", "f.dat"},
        {"filename_change_ext", "\"f.txt\" \"dat\"", "fdat"},
        {"filename_change_ext", "\"f\" \".dat\"", "f.dat"},
    };
    // The extension rows differ in who brings the dot. The old extension is cut off with its dot
    // and the new text put on as given, so f.txt with dat gives fdat. A name with no extension
    // gets a dot when the new text lacks one, so f with dat gives f.dat.
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = Call(c.name, c.args);
        ASSERT_TRUE(r.ok) << c.name << r.error;
        EXPECT_EQ(r.text, c.want) << c.name << " " << c.args;
    }
    // A bare name of a save-area file takes that file's folder.
    WriteFile(save + "here.txt", "x");
    EXPECT_EQ(Call("filename_path", "\"here.txt\"").text, save);
    setenv("KN_FILES_TEST_VAR", "value", 1);
    EXPECT_EQ(Call("environment_get_variable", "\"KN_FILES_TEST_VAR\"").text, "value");
    EXPECT_EQ(Call("environment_get_variable", "\"KN_FILES_TEST_UNSET\"").text, "");
    EXPECT_EQ(Call("parameter_string", "100000").text, "");
}

// The two allowed-path lists: whole components after "." and ".." are
// resolved; only the save-area list lets the save-area mapping use a name
// as it is.
TEST_F(FilesTest, AllowedPathListsCompareWholeComponents) {
    const std::string extra = dir + "/extra";
    const std::string readOnly = dir + "/readonly";
    PathList_Add(kPathListSaveArea, extra.c_str(), true);
    PathList_Add(kPathListExtension, readOnly.c_str(), true);
    struct Case {
        std::string path;
        bool inSaveList;
    } cases[] = {
        {extra + "/f.txt", true},
        {extra + "/./sub/../f.txt", true},
        {extra, true},
        {extra + "X/f.txt", false},           // a longer folder name is another folder
        {extra + "/../home/f.txt", false},    // climbs out of it
        {dir + "/EXTRA/f.txt", false},        // another folder on this file system
        {readOnly + "/f.txt", false},         // only on the extension list
    };
    for (const Case& c : cases) EXPECT_EQ(PathList_Contains(kPathListSaveArea, c.path.c_str()), c.inSaveList) << c.path;
    EXPECT_TRUE(PathList_ContainsDirectory(kPathListExtension, (readOnly + "/a/b").c_str()));
    EXPECT_FALSE(PathList_Contains(kPathListExtension, (extra + "/f.txt").c_str()));
    // Writes to a name on the save-area list go there; a name only on the
    // extension list is mapped into the save area like any other.
    EXPECT_EQ(Call("file_text_open_write", "\"" + extra + "/w.txt\"").real, 1);
    // The handle is valid here too, so the return value doesn't tell the two cases apart; the file
    // checks below do.
    EXPECT_EQ(Call("file_text_open_write", "\"" + readOnly + "/w.txt\"").real, 2);
    ASSERT_TRUE(Call("file_text_close", "1").ok);
    ASSERT_TRUE(Call("file_text_close", "2").ok);
    EXPECT_TRUE(std::ifstream(extra + "/w.txt").good());
    EXPECT_FALSE(std::ifstream(readOnly + "/w.txt").good());
    // Emptied so that the entries aren't left for tests that run later in the same process.
    LoadSave_ClearAllowedPaths();
}

}  // namespace
