// Zip extraction against archives made by Python's zipfile and by zip(1):
// hostile names and links never write outside the folder, a bomb past the
// bound writes nothing, ordinary archives come out byte for byte, and the
// asynchronous form reports exactly once.
#include <string>

#include "DataTestUtil.h"
#include "core/Console.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "data/Buffer_Manager.h"
#include "data/Zip_Extract.h"
#include "../common/CaptureConsole.h"

namespace {

// Lists everything under dir with paths relative to it, so an exact comparison catches a stray
// file as well as a missing one. LC_ALL=C sorts by byte value; another locale could order the
// names differently and break the expected strings.
std::string Listing(const std::string& dir) {
    return datatest::Capture("cd '" + dir + "' && find . | LC_ALL=C sort");
}

TEST(Zip, HostileEntriesStayInsideTheFolder) {
    KN_REQUIRE_TOOL("python3");
    const std::string dir = datatest::ScratchDir("ziphostile");
    // For the link entry, system 3 means Unix, whose file mode sits in the upper 16 bits of
    // external_attr; 0o120777 marks a symbolic link, and the entry's data is its target. The four
    // backslashes go through C++ and then Python escaping and leave one in the name.
    const std::string py =
        "import zipfile\n"
        "z = zipfile.ZipFile('" + dir + "/h.zip', 'w')\n"
        "for n in ['../x', 'a/../../y', '/abs', 'folder/..', '..\\\\win', 'C:/drive', 'ok/./a.txt', 'good.txt']:\n"
        "    z.writestr(n, 'data of ' + n)\n"
        "link = zipfile.ZipInfo('link')\n"
        "link.create_system = 3\n"
        "link.external_attr = 0o120777 << 16\n"
        "z.writestr(link, '/etc/passwd')\n"
        "z.close()\n"
        "print('made')\n";
    ASSERT_EQ(datatest::Python(dir, py), "made\n");
    // The output folder sits two levels down so that an escape lands where the listings look:
    // "../x" would become sub/x, and "a/../../y" would become sub/y.
    std::system(("mkdir -p '" + dir + "/sub/out'").c_str());
    kntest::CaptureConsole out;
    // The console pointer is global and out is local to this test, so the old pointer has to be
    // back before out goes away.
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    int32_t status = 0;
    const int32_t n = Zip_Extract((dir + "/h.zip").c_str(), (dir + "/sub/out").c_str(), &status);
    g_pConsole = saved;
    // Eight plain names plus the link make 9: refused entries are counted too, and refusing them
    // leaves status at 0.
    EXPECT_EQ(n, 9);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Listing(dir + "/sub"), ".\n./out\n./out/good.txt\n./out/ok\n./out/ok/a.txt\n");
    EXPECT_EQ(datatest::ReadFile(dir + "/sub/out/ok/a.txt"), "data of ok/./a.txt");
    // The message joins the folder and the raw entry name with a slash, so "/abs" is reported as
    // out//abs.
    for (const char* bad : {"../x", "a/../../y", "/abs", "folder/..", "..\\win", "C:/drive", "link"})
        EXPECT_NE(out.text.find(std::string("UNZIP: Suspicious zip entry file will be ignored: ") + dir +
                                "/sub/out/" + bad + "\n"),
                  std::string::npos)
            << bad << "\n" << out.text;
    EXPECT_EQ(Listing(dir), ".\n./h.zip\n./oracle.py\n./sub\n./sub/out\n./sub/out/good.txt\n./sub/out/ok\n./sub/out/ok/a.txt\n");
}

TEST(Zip, ArchivesFromZipComeOutByteForByteAndBombsAreBounded) {
    KN_REQUIRE_TOOL("zip");
    KN_REQUIRE_TOOL("python3");
    const std::string dir = datatest::ScratchDir("zipcli");
    // Zipping from inside src keeps "src/" out of the entry names, so the two trees can be
    // compared directly. The set covers an empty file, nested folders and 70000 random bytes,
    // which do not compress.
    std::system(("cd '" + dir + "' && mkdir -p src/deep/er && printf 'one\\n' > src/a.txt && "
                 "head -c 70000 /dev/urandom > src/deep/er/b.bin && : > src/empty && "
                 "cd src && zip -qr ../c.zip . && cd .. && mkdir out").c_str());
    int32_t status = 0;
    EXPECT_EQ(Zip_Extract((dir + "/c.zip").c_str(), (dir + "/out").c_str(), &status), 5);  // a.txt, deep/, deep/er/, b.bin, empty
    EXPECT_EQ(status, 0);
    // diff exits with 0 only when both trees match, so a missing, extra or changed file suppresses
    // "same".
    EXPECT_EQ(datatest::Capture("diff -r '" + dir + "/src' '" + dir + "/out' && echo same"), "same\n");

    // 4 MB of zeros squeezed into a few KB: past a 1 MB bound nothing stays.
    ASSERT_EQ(datatest::Python(dir, "import zipfile\nz = zipfile.ZipFile('" + dir +
                                        "/bomb.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                                        "z.writestr('zeros', b'\\0' * (4 << 20))\nz.writestr('small', b'ok')\n"
                                        "z.close()\nprint('made')\n"),
              "made\n");
    std::system(("mkdir -p '" + dir + "/bomb'").c_str());
    // The bound outlives this test, so it is saved here and put back before the results are
    // checked.
    const uint64_t limit = Zip_GetExtractLimit();
    Zip_SetExtractLimit(1 << 20);
    status = 0;
    // The 4194304 zeros exceed the bound of 1048576, yet both entries are counted and "small" is
    // still extracted; the failure shows in status.
    EXPECT_EQ(Zip_Extract((dir + "/bomb.zip").c_str(), (dir + "/bomb").c_str(), &status), 2);
    Zip_SetExtractLimit(limit);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Listing(dir + "/bomb"), ".\n./small\n");

    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    status = 0;
    EXPECT_EQ(Zip_Extract((dir + "/none.zip").c_str(), (dir + "/bomb").c_str(), &status), 0);
    std::ofstream(dir + "/junk.zip") << "PK\x03\x04 not really";
    // Four bytes hold just the signature of a zip end record, with no record behind it, so no
    // entry is processed.
    EXPECT_EQ(Zip_ExtractMemory("PK\x05\x06", 4, "mem", (dir + "/bomb").c_str(), &status), 0);
    g_pConsole = saved;
    EXPECT_EQ(status, -1);
    EXPECT_NE(out.text.find("Unable to open " + dir + "/none.zip for decompression\n"), std::string::npos) << out.text;
}

// A header whose uncompressed size disagrees with what inflates (smaller
// or larger, in the local and the central record alike) stops that entry
// with status -1, leaves no partial file, and the next entry still comes out.
TEST(Zip, DeclaredSizesThatDisagreeStopTheEntry) {
    KN_REQUIRE_TOOL("python3");
    const std::string dir = datatest::ScratchDir("ziplie");
    // The uncompressed size is at byte 22 of a local header and byte 24 of a central record. "big"
    // is written first, so its local header starts the file and its central record is the first
    // one found. It really inflates to 10000 bytes, against a declared 100 or 20000.
    const std::string py =
        "import struct, zipfile\n"
        "for name, size in (('small', 100), ('large', 20000)):\n"
        "    path = '" + dir + "/' + name + '.zip'\n"
        "    z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('big', b'a' * 10000)\n"
        "    z.writestr('ok', b'fine')\n"
        "    z.close()\n"
        "    data = bytearray(open(path, 'rb').read())\n"
        "    struct.pack_into('<I', data, 22, size)\n"  // the first local header
        "    cd = data.find(b'PK\\x01\\x02')\n"
        "    struct.pack_into('<I', data, cd + 24, size)\n"  // its central record
        "    open(path, 'wb').write(data)\n"
        "print('made')\n";
    ASSERT_EQ(datatest::Python(dir, py), "made\n");
    for (const char* name : {"small", "large"}) {
        const std::string out = dir + "/" + name;
        std::system(("mkdir -p '" + out + "'").c_str());
        int32_t status = 0;
        EXPECT_EQ(Zip_Extract((dir + "/" + name + ".zip").c_str(), out.c_str(), &status), 2) << name;
        // The good entry that follows does not reset the failure.
        EXPECT_EQ(status, -1) << name;
        EXPECT_EQ(Listing(out), ".\n./ok\n") << name;
        EXPECT_EQ(datatest::ReadFile(out + "/ok"), "fine") << name;
    }
}

TEST(Zip, AsyncUnzipReportsOnce) {
    KN_REQUIRE_TOOL("zip");
    const std::string dir = datatest::ScratchDir("zipasync");
    std::system(("cd '" + dir + "' && mkdir -p save bundle out && printf 'hello' > h.txt && "
                 "zip -q save/a.zip h.txt").c_str());
    SaveArea_SetFolders((dir + "/save").c_str(), (dir + "/bundle").c_str());
    // Leftover buffers and requests from earlier tests would upset the counts below, so both are
    // cleared first.
    Buffer_FreeAll();
    AsyncRequests_Stage();
    ASSERT_EQ(AsyncRequests_Count(), 0);
    const int32_t id = Command_ZipUnzipAsync("a.zip", (dir + "/out").c_str());
    EXPECT_GE(id, 0);
    // A missing archive still gets the next id; its failure surfaces during the stages, not at the
    // call.
    const int32_t missing = Command_ZipUnzipAsync("missing.zip", (dir + "/out").c_str());
    EXPECT_EQ(missing, id + 1);
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    AsyncRequests_Stage();  // loads done, extraction (no job manager: at once), results posted
    // Both requests, the failed one included, stay counted until their results are delivered by
    // the next stage.
    EXPECT_EQ(AsyncRequests_Count(), 2);
    AsyncRequests_Stage();  // the two results delivered
    g_pConsole = saved;
    EXPECT_EQ(AsyncRequests_Count(), 0);
    EXPECT_EQ(datatest::ReadFile(dir + "/out/h.txt"), "hello");
    EXPECT_NE(out.text.find("Couldn't load zip file: missing.zip\n"), std::string::npos) << out.text;
    int32_t last = 0, slots = 0;
    EXPECT_EQ(Buffer_Count(&last, &slots), 0);  // archive buffers freed
    // The save and bundle folders are shared state, so later tests must not inherit this scratch
    // folder.
    SaveArea_SetFolders(nullptr, nullptr);
}

}  // namespace
