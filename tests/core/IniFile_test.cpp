/*
 * Checks how IniFile parses text into sections and keys, how lookups and edits behave, and how the
 * text is written back. Most tests go from a string to an object and back to text and compare
 * bytes, which pins the reading rules together with the output form of CRLF line ends and quoted
 * values. The file test uses a save folder and a bundle folder: a file in the save folder is
 * preferred for reading, and changes are written there. Edits raise a dirty flag, and for an
 * object with a file, fetching the text or giving the flush command writes them out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreTestUtil.h"
#include "core/IniFile.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"

using namespace coretest;

namespace {

// GetText hands over a buffer that the caller must release with KN_FREE, so it is copied into a
// string first. The length is compared as well, and GetTextLength doesn't count the terminator.
std::string TextOf(IniFile& ini) {
    char* t = ini.GetText();
    std::string s = t ? t : "<null>";
    EXPECT_EQ(static_cast<int>(s.size()), ini.GetTextLength());
    KN_FREE(t);
    return s;
}

// The caller owns the object that OpenFromString returns; the unique_ptr deletes it at the end of
// the test.
std::unique_ptr<IniFile> FromString(const std::string& text) { return std::unique_ptr<IniFile>(IniFile::OpenFromString(text.c_str())); }

// Parsed text -> text written back (file order, values in quotes).
TEST(IniFile, ParseRulesByteExact) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A bare value ends at ';' or '#', so "a=1;c" stores 1, while quotes protect both signs and
    // text after the closing quote is dropped. A key name runs up to the next '=' even across a
    // line break, which is why "foo" and "bar=1" become one key.
    const Case cases[] = {
        {"basic", "[a]\nx=1\ny = two words  \n", "[a]\r\nx=\"1\"\r\ny=\"two words\"\r\n"},
        {"equal keys keep their order", "[s]\nk=1\nk=2\n", "[s]\r\nk=\"1\"\r\nk=\"2\"\r\n"},
        {"sections in file order", "[one]\na=1\n[two]\nb=2\n", "[one]\r\na=\"1\"\r\n[two]\r\nb=\"2\"\r\n"},
        {"comments end bare values", "[s]\na=1;c\nb=2 # c\nc=\"3;#\" tail\n", "[s]\r\na=\"1\"\r\nb=\"2\"\r\nc=\"3;#\"\r\n"},
        {"single quotes", "[s]\na='x \"y\" z'\n", "[s]\r\na='x \"y\" z'\r\n"},
        {"unclosed quote runs to line end", "[s]\na=\"abc\nb=2\n", "[s]\r\na=\"abc\"\r\nb=\"2\"\r\n"},
        {"key with '=' then line break is dropped", "[s]\na=\nb=2\n", "[s]\r\nb=\"2\"\r\n"},
        {"'=' then comment then break is dropped", "[s]\na= ;c\nb=2\n", "[s]\r\nb=\"2\"\r\n"},
        {"'=' as last byte keeps an empty value", "[s]\na=", "[s]\r\na=\"\"\r\n"},
        {"line without '=' joins the next", "[s]\nfoo\nbar=1\n", "[s]\r\nfoo\nbar=\"1\"\r\n"},
        {"keys before the first section skipped", "x=1\n; c\n[s]\ny=2\n", "[s]\r\ny=\"2\"\r\n"},
        {"no '=' at the end stops", "[s]\na=1\ndangling", "[s]\r\na=\"1\"\r\n"},
        {"no ']' stops", "[s]\na=1\n[broken\nb=2\n", "[s]\r\na=\"1\"\r\n"},
        {"byte-order mark", "\xEF\xBB\xBF[s]\na=1\n", "[s]\r\na=\"1\"\r\n"},
        {"CRLF and tabs", "[s]\r\n\tkey\t=\tv\t\r\n", "[s]\r\nkey=\"v\"\r\n"},
        {"empty", "", ""},
        {"section name spans a break", "[a\nb]\nk=v\n", "[a\nb]\r\nk=\"v\"\r\n"},
    };
    for (const Case& c : cases) {
        auto ini = FromString(c.in);
        EXPECT_EQ(TextOf(*ini), c.out) << c.name;
    }
}

TEST(IniFile, Reads) {
    auto ini = FromString("[s]\nk=1\nk=2\nr=0.1\ni=12abc\nn=abc\nneg=-7\n");
    // When a key occurs twice, the later one is read.
    EXPECT_STREQ(ini->ReadString("s", "k", "d"), "2");
    EXPECT_STREQ(ini->ReadString("s", "missing", "d"), "d");
    EXPECT_STREQ(ini->ReadString("S", "k", "d"), "d");  // case-sensitive
    EXPECT_EQ(ini->ReadReal("s", "r", 5.0f), 0.1f);
    EXPECT_EQ(ini->ReadReal("s", "missing", 5.5f), 5.5f);
    // Leading digits count and the rest is ignored: "12abc" gives 12. Text without digits gives 0,
    // not the default, which is kept for a missing key.
    EXPECT_EQ(ini->ReadInt("s", "i", 9), 12);
    EXPECT_EQ(ini->ReadInt("s", "n", 9), 0);
    EXPECT_EQ(ini->ReadInt("s", "neg", 9), -7);
    EXPECT_EQ(ini->ReadInt("s", "missing", 9), 9);
    // Of two sections with one name the later is searched, the earlier never.
    auto twice = FromString("[s]\nk=1\n[s]\nhidden=1\n");
    EXPECT_STREQ(twice->ReadString("s", "hidden", "d"), "1");
    // The earlier section does hold k, but the search doesn't fall back to it, so the default
    // comes back.
    EXPECT_STREQ(twice->ReadString("s", "k", "d"), "d");
}

TEST(IniFile, EditsByteExact) {
    auto ini = FromString("[a]\nx=1\n[b]\ny=2\n");
    EXPECT_FALSE(ini->IsDirty());
    EXPECT_TRUE(ini->WriteString("a", "x", "10"));
    EXPECT_TRUE(ini->IsDirty());
    // A null value is stored as an empty one and written as z="".
    EXPECT_TRUE(ini->WriteString("a", "z", nullptr));
    // The section c doesn't exist yet; the write creates it after the others.
    EXPECT_TRUE(ini->WriteString("c", "w", "new"));
    EXPECT_FALSE(ini->WriteString(nullptr, "w", "v"));
    EXPECT_FALSE(ini->WriteString("c", nullptr, "v"));
    EXPECT_EQ(TextOf(*ini), "[a]\r\nx=\"10\"\r\nz=\"\"\r\n[b]\r\ny=\"2\"\r\n[c]\r\nw=\"new\"\r\n");
    EXPECT_TRUE(ini->DeleteKey("a", "x"));
    // Deleting reports whether something was removed, so a repeat on the same key gives false.
    EXPECT_FALSE(ini->DeleteKey("a", "x"));
    EXPECT_FALSE(ini->DeleteKey("nope", "x"));
    EXPECT_TRUE(ini->DeleteSection("b"));
    EXPECT_FALSE(ini->DeleteSection("b"));
    EXPECT_EQ(TextOf(*ini), "[a]\r\nz=\"\"\r\n[c]\r\nw=\"new\"\r\n");
    // SYSTEM_COMMAND stores nothing.
    EXPECT_TRUE(ini->WriteString("SYSTEM_COMMAND", "INI_FILE_FLUSH", "NOW"));
    EXPECT_TRUE(ini->WriteString("SYSTEM_COMMAND", "other", "x"));
    EXPECT_EQ(ini->FindSection("SYSTEM_COMMAND"), nullptr);
}

TEST(IniFile, ValuesWithQuotesRoundTrip) {
    // Together these need each output form: double quotes as the usual one, single quotes when the
    // value holds a double quote, and no quotes when it holds both kinds. The loops run to 8, the
    // number of values here.
    const char* values[] = {"say \"hi\"", "\"quoted\"", "it's \"x\"", "plain", "it's", "", "a;b#c", "  padded  "};
    auto ini = FromString("");
    for (int i = 0; i < 8; ++i) ini->WriteString("s", ("k" + std::to_string(i)).c_str(), values[i]);
    std::string text = TextOf(*ini);
    // Values without a double quote keep the usual double-quoted form.
    EXPECT_NE(text.find("k3=\"plain\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("k4=\"it's\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("k0='say \"hi\"'\r\n"), std::string::npos);
    // With both quote signs inside, the bare form is left. It works here because the value has no
    // comment sign and no outer spaces.
    EXPECT_NE(text.find("k2=it's \"x\"\r\n"), std::string::npos);
    auto again = FromString(text);
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(again->ReadString("s", ("k" + std::to_string(i)).c_str(), "<missing>"), values[i]) << i;
    // Written back in file order: one round gives the text back.
    EXPECT_EQ(TextOf(*again), text);
    // A value no form can give back whole is refused and changes nothing.
    for (const char* bad : {"both ' and \" ;", "both ' and \" #", " both ' and \"", "line\nbreak", "cr\rhere"}) {
        EXPECT_FALSE(ini->WriteString("s", "k0", bad)) << bad;
        EXPECT_FALSE(ini->WriteString("s", "fresh", bad)) << bad;
    }
    EXPECT_EQ(TextOf(*ini), text);
}

// A value written over a key that the file holds twice is the one read after
// the text is written back and read again (the later key still wins).
TEST(IniFile, WrittenValueOfARepeatedKeySurvivesAReload) {
    auto ini = FromString("[s]\nk=1\nk=2\n[t]\na=1\n[t]\na=2\n");
    EXPECT_STREQ(ini->ReadString("s", "k", "d"), "2");
    // The write has to change the later k, the one that reads find. Put into the earlier k, the
    // new value would be hidden by the 2 after a reload.
    EXPECT_TRUE(ini->WriteString("s", "k", "new"));
    EXPECT_TRUE(ini->WriteString("t", "a", "fresh"));
    auto again = FromString(TextOf(*ini));
    EXPECT_STREQ(again->ReadString("s", "k", "d"), "new");
    EXPECT_STREQ(again->ReadString("t", "a", "d"), "fresh");
    // Deleting the visible key shows the earlier one of that name again.
    EXPECT_TRUE(again->DeleteKey("s", "k"));
    EXPECT_STREQ(again->ReadString("s", "k", "d"), "1");
    EXPECT_TRUE(again->DeleteSection("t"));
    // One call removes one section, the later t, and the earlier one with a=1 becomes visible.
    EXPECT_STREQ(again->ReadString("t", "a", "d"), "1");
    EXPECT_TRUE(again->DeleteSection("t"));
    EXPECT_EQ(again->FindSection("t"), nullptr);
    // Both old sections are gone, so this t starts empty and a=1 must not come back in the text.
    EXPECT_TRUE(again->WriteString("t", "b", "2"));
    EXPECT_EQ(TextOf(*again), "[s]\r\nk=\"1\"\r\n[t]\r\nb=\"2\"\r\n");
}

TEST(IniFile, FilesInTheSaveArea) {
    ScopedTempDir save, bundle;
    SaveArea_SetFolders(save.path.c_str(), bundle.path.c_str());
    ASSERT_TRUE(WriteFile(bundle.path + "/game.ini", "[opt]\nvol=3\n"));
    {
        // With true the file is parsed on construction; with false the object stays empty until
        // Parse is called, as the next block shows.
        IniFile ini("game.ini", true);
        EXPECT_EQ(ini.ReadInt("opt", "vol", 0), 3);
        char* t = ini.GetText();  // clean: nothing written
        KN_FREE(t);
        EXPECT_EQ(ReadFile(save.path + "/game.ini"), "");
        ini.WriteString("opt", "vol", "4");
        // Fetching the text of a changed object also writes the file and lowers the flag.
        t = ini.GetText();
        KN_FREE(t);
        EXPECT_FALSE(ini.IsDirty());
        EXPECT_EQ(ReadFile(save.path + "/game.ini"), "[opt]\r\nvol=\"4\"\r\n");
        EXPECT_EQ(ReadFile(bundle.path + "/game.ini"), "[opt]\nvol=3\n");  // bundle untouched
    }
    {
        IniFile ini("game.ini", false);  // the save area now wins
        // Nothing is parsed yet, so the default is returned even though the file holds 4.
        EXPECT_EQ(ini.ReadInt("opt", "vol", 0), 0);
        EXPECT_TRUE(ini.Parse());
        EXPECT_EQ(ini.ReadInt("opt", "vol", 0), 4);
        ini.WriteString("opt", "extra", "1");
        // The flush writes at once. The file is checked while the object still lives, so the
        // destructor can't be what wrote it.
        ini.WriteString("SYSTEM_COMMAND", "INI_FILE_FLUSH", "NOW");
        EXPECT_EQ(ReadFile(save.path + "/game.ini"), "[opt]\r\nvol=\"4\"\r\nextra=\"1\"\r\n");
    }
    {
        // The name exists in neither folder: construction still works, but there are no sections
        // and Parse reports false.
        IniFile missing("none.ini", true);
        EXPECT_EQ(missing.GetSections(), nullptr);
        EXPECT_FALSE(missing.Parse());
    }
    {
        auto fromString = FromString("[s]\na=1\n");
        fromString->WriteString("s", "a", "2");
        // An object made from a string has no file name, so neither the flush nor GetText has a
        // file to write to, and both must cope with that.
        fromString->WriteString("SYSTEM_COMMAND", "INI_FILE_FLUSH", "NOW");
        char* t = fromString->GetText();
        KN_FREE(t);
        EXPECT_EQ(fromString->GetFileName(), nullptr);
    }
    SaveArea_SetFolders(nullptr, nullptr);
}

}  // namespace
