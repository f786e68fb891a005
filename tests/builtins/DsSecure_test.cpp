// Secure map files: a map saved and loaded back on the same install, and
// every damaged or foreign text refused with -1: a flipped byte anywhere,
// a truncated file, another device identifier, another install's secret.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ScriptTestUtil.h"
#include "data/DS_Manager.h"
#include "data/DS_Secure.h"
#include "linux/Support_FileM.h"

namespace {

// Until the JSON builtins are there, the map's save text stands in for its
// JSON text: the file format around it is what these tests look at.
void FakeEncode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    int32_t f;
    Builtin_Find("ds_map_write", &f);
    Builtin_Call(f, result, nullptr, nullptr, 1, args);
}
void FakeDecode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    int32_t create, read;
    Builtin_Find("ds_map_create", &create);
    Builtin_Find("ds_map_read", &read);
    Builtin_Call(create, result, nullptr, nullptr, 0, nullptr);
    RValue a[2] = {result, args[0]}, r;
    Builtin_Call(read, r, nullptr, nullptr, 2, a);
}

class DsSecureTest : public BuiltinScriptTest {
protected:
    std::string m_root, m_oldHome;

    void SetUp() override {
        BuiltinScriptTest::SetUp();
        // Reserved names (not built yet) get the stand-ins.
        int32_t f;
        if (!Builtin_Find("json_encode", &f)) Builtin_Replace("json_encode", FakeEncode);
        if (!Builtin_Find("json_decode", &f)) Builtin_Replace("json_decode", FakeDecode);
        DS_FreeAll();
        char tmpl[] = "/tmp/kn_secureXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        const char* h = std::getenv("HOME");
        m_oldHome = h ? h : "";
        setenv("HOME", m_root.c_str(), 1);
        LoadSave_SetGameName("SecureGame");
        LoadSave_ResetPaths();
        CaptureConsole quiet;  // the save folder's one-time announcement
        tagIConsole* saved = g_pConsole;
        g_pConsole = &quiet;
        Platform_GetSavePrefix();
        g_pConsole = saved;
        DS_SecureSetDeviceId("device-one");
    }
    void TearDown() override {
        DS_SecureSetDeviceId(nullptr);
        DS_FreeAll();
        LoadSave_SetGameName("");
        LoadSave_ResetPaths();
        setenv("HOME", m_oldHome.c_str(), 1);
        std::system(("rm -rf '" + m_root + "'").c_str());
        BuiltinScriptTest::TearDown();
    }
    std::string SaveFile(const std::string& name) { return std::string(Platform_GetSavePrefix()) + name; }
    std::string ReadSave(const std::string& name) {
        std::stringstream ss;
        ss << std::ifstream(SaveFile(name), std::ios::binary).rdbuf();
        return ss.str();
    }
    void WriteSave(const std::string& name, const std::string& bytes) {
        std::ofstream(SaveFile(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string Load(const std::string& name) {
        return Run("g.r = ds_map_secure_load('" + name + "'); print(ds_exists(g.r, 1))");
    }
};

TEST_F(DsSecureTest, SavedMapLoadsBackOnTheSameInstall) {
    EXPECT_EQ(Run("g.m = ds_map_create(); ds_map_add(g.m, 'name', 'Ada'); ds_map_add(g.m, 'score', 12.5);"
                  "print(ds_map_secure_save(g.m, 'save.dat')); g.r = ds_map_secure_load('save.dat');"
                  "print(ds_map_find_value(g.r, 'name')); print(ds_map_find_value(g.r, 'score'));"
                  "print(ds_map_size(g.r))"),
              "0|Ada|12.50|2|");
    const std::string text = ReadSave("save.dat");
    ASSERT_GT(text.size(), kSecureHeaderChars);
    SecureKeys keys;
    ASSERT_TRUE(DS_SecureDeviceKeys(&keys));
    EXPECT_EQ(text.substr(0, kSecureHeaderChars), keys.header);
    for (size_t i = 0; i < kSecureHeaderChars; ++i)
        EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << i;
    // Nothing of the map shows in the file.
    EXPECT_EQ(text.find("Ada"), std::string::npos);
    EXPECT_EQ(Load("not-there.dat"), "0|");
}

TEST_F(DsSecureTest, DamagedForeignAndTruncatedFilesAreRefused) {
    ASSERT_EQ(Run("g.m = ds_map_create(); ds_map_add(g.m, 'k', 'v'); ds_map_secure_save(g.m, 'good.dat')"), "");
    const std::string good = ReadSave("good.dat");
    ASSERT_EQ(Load("good.dat"), "1|");
    // A flipped bit in the header, at the start, middle and end of the body.
    for (size_t at : {size_t(0), size_t(79), size_t(80), size_t(90), good.size() / 2, good.size() - 3, good.size() - 1}) {
        std::string bad = good;
        bad[at] ^= 1;
        WriteSave("bad.dat", bad);
        EXPECT_EQ(Run("print(ds_map_secure_load('bad.dat'))"), "-1|") << "flipped at " << at;
    }
    for (size_t n : {size_t(0), size_t(40), size_t(79), size_t(80), size_t(84), size_t(120), good.size() - 4}) {
        WriteSave("cut.dat", good.substr(0, n));
        EXPECT_EQ(Run("print(ds_map_secure_load('cut.dat'))"), "-1|") << "cut at " << n;
    }
    WriteSave("long.dat", good + "AAAA");
    EXPECT_EQ(Run("print(ds_map_secure_load('long.dat'))"), "-1|");
    // Another device: another header and key.
    DS_SecureSetDeviceId("device-two");
    EXPECT_EQ(Run("print(ds_map_secure_load('good.dat'))"), "-1|");
    DS_SecureSetDeviceId("device-one");
    EXPECT_EQ(Load("good.dat"), "1|");
    // Another install on the same device: a new secret.
    WriteSave("kestrelon_secure.key", std::string(32, 'z'));
    EXPECT_EQ(Run("print(ds_map_secure_load('good.dat'))"), "-1|");
    // A secret file of the wrong size is not replaced, and nothing loads.
    WriteSave("kestrelon_secure.key", "short");
    EXPECT_EQ(Run("print(ds_map_secure_load('good.dat'))"), "-1|");
    EXPECT_EQ(ReadSave("kestrelon_secure.key"), "short");
}

TEST_F(DsSecureTest, SealAndOpenWithExplicitKeys) {
    const uint8_t secret[4] = {1, 2, 3, 4};
    SecureKeys a, b, c;
    ASSERT_TRUE(DS_SecureDeriveKeys("one", secret, 4, &a));
    ASSERT_TRUE(DS_SecureDeriveKeys("two", secret, 4, &b));
    ASSERT_TRUE(DS_SecureDeriveKeys("one", secret, 3, &c));
    EXPECT_STRNE(a.header, b.header);
    EXPECT_STREQ(a.header, c.header);  // the header names the device only
    const std::string text = DS_SecureSeal("{ \"k\": 1 }", a);
    std::string json;
    EXPECT_TRUE(DS_SecureOpen(text.data(), text.size(), a, &json));
    EXPECT_EQ(json, "{ \"k\": 1 }");
    EXPECT_FALSE(DS_SecureOpen(text.data(), text.size(), b, &json));
    EXPECT_FALSE(DS_SecureOpen(text.data(), text.size(), c, &json));
    EXPECT_NE(DS_SecureSeal("{ \"k\": 1 }", a), text);  // a fresh nonce every time
    // The header with a body that is not base64.
    const std::string junk = std::string(a.header) + "!!!!";
    EXPECT_FALSE(DS_SecureOpen(junk.data(), junk.size(), a, &json));
}

}  // namespace
