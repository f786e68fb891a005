// Pads read from recorded event devices (evemu text) through the replaceable
// device table: identity, enumeration, axis correction, hats, dropped
// events, unplugging, and the mapping database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include "../common/CaptureConsole.h"
#include "../common/EvdevFake.h"
#include "input/Gamepad.h"
#include "linux/Evdev.h"

namespace {

// A map's handle is its index in this vector, so entries are only appended during a test and
// cleared in SetUp.
std::vector<std::string> g_maps;
std::vector<std::string> g_posted;

// Writes the map as "key=value;" pairs in argument order, so that a whole event can be compared as
// one string. A non-null text wins over the number, and numbers are cut to int: the keys
// event_type and pad_index with "gamepad discovered" and 3 give "event_type=gamepad
// discovered;pad_index=3;".
int32_t FakeCreate(int32_t n, const char* const* keys, const double* reals, const char* const* texts) {
    std::string s;
    for (int32_t i = 0; i < n; i++) {
        s += std::string(keys[i]) + "=";
        s += texts[i] ? std::string(texts[i]) : std::to_string((int)reals[i]);
        s += ";";
    }
    g_maps.push_back(s);
    return (int32_t)g_maps.size() - 1;
}
bool FakeAdd(int32_t, const char*, double) { return true; }
// Does nothing, so the text behind a handle can still be read after the code under test has let
// the map go.
void FakeDestroy(int32_t) {}
// Records the subtype, a space and the map's text as they are at the time of posting; later
// changes to g_maps do not alter the entry.
int32_t FakePost(int32_t map, int32_t subtype) {
    g_posted.push_back(std::to_string(subtype) + " " + g_maps[(size_t)map]);
    return 0;
}

std::string Fixture(const char* name) {
    return evfake::ReadFile(std::string(KN_SOURCE_DIR) + "/tests/input/fixtures/" + name);
}

// Runs the gamepad code against recorded devices, a capturing console and recording map services.
// A test calls Start once with its devices keyed by slot, then Frame for each recorded step, and
// looks at the pad, the console text and g_posted.
class GamepadTest : public ::testing::Test {
protected:
    kntest::CaptureConsole out;
    tagIConsole* saved = nullptr;
    void SetUp() override {
        saved = g_pConsole;
        g_pConsole = &out;
        g_maps.clear();
        g_posted.clear();
        g_InputMapServices = {FakeCreate, FakeAdd, FakeDestroy, FakePost};
    }
    void TearDown() override {
        // Shut down first, while the fake devices, the console and the map services are still
        // there to be used; each is taken away only afterwards.
        Gamepad_Shutdown();
        evfake::Uninstall();
        g_pConsole = saved;
        g_InputMapServices = {};
    }
    void Start(const std::map<int, std::string>& devices) {
        // The fake table has to be in place before start-up, which is when the devices are
        // enumerated.
        evfake::Install(devices);
        Gamepad_StartUp();
    }
    void Frame() {
        // Makes the next recorded step readable and then polls, so one call is one step of the
        // recording. Tests that queue their own events call Gamepad_Update directly, so that no
        // recorded step is mixed in.
        evfake::ReleaseFrame();
        Gamepad_Update();
    }
};

TEST_F(GamepadTest, MappedPadConnectsWithItsGuidAndReadsThroughTheMapping) {
    Start({{3, Fixture("xpad.evemu")}});
    EXPECT_NE(out.text.find("Joystick: Microsoft X-Box 360 pad, bustype = 3, vendor = 0x045e, product = 0x028e, "
                            "version = 276\n"),
              std::string::npos);
    // The GUID is bus, vendor, product and version, each a little-endian 16-bit value followed by
    // two zero bytes: 3 gives 03000000, 0x045e gives 5e040000, 0x028e gives 8e020000, and version
    // 276, which is 0x0114, gives 14010000.
    EXPECT_NE(out.text.find("looks like a joystick with guid : 030000005e0400008e02000014010000"), std::string::npos);
    CGamepad* pad = Gamepad_Get(3);
    ASSERT_NE(pad, nullptr);
    // Start-up finds and identifies the device, but the pad counts as connected, and the event is
    // posted, only after the first update.
    EXPECT_FALSE(pad->IsConnected());
    Frame();  // press A
    ASSERT_TRUE(pad->IsConnected());
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0], "75 event_type=gamepad discovered;pad_index=3;");
    EXPECT_STREQ(pad->GetGUID(), "030000005e0400008e02000014010000");
    EXPECT_STREQ(pad->Description(), "X360 Controller");
    EXPECT_EQ(pad->ButtonCount(), 17);  // every raw button is mapped
    EXPECT_EQ(pad->AxisCount(), 4);     // the triggers are mapped onto buttons 6 and 7
    EXPECT_EQ(pad->HatCount(), 1);
    EXPECT_TRUE(pad->ButtonPressed(0));
    Frame();  // hat up-left, stick right
    EXPECT_TRUE(pad->ButtonDown(0));
    EXPECT_FALSE(pad->ButtonPressed(0));
    // Hat directions are bits: up 1, right 2, down 4, left 8. Up-left is 1 + 8 = 9, and the
    // mapping turns the same bits into the separate d-pad buttons.
    EXPECT_EQ(pad->HatValue(0), 9);
    EXPECT_EQ(pad->ButtonValue(GP_DPUP), 1.0f);
    EXPECT_EQ(pad->ButtonValue(GP_DPLEFT), 1.0f);
    EXPECT_EQ(pad->ButtonValue(GP_DPDOWN), 0.0f);
    EXPECT_NEAR(pad->AxisValue(0), 1.0, 0.001);
    Frame();  // release A, stick -0.1
    EXPECT_TRUE(pad->ButtonReleased(0));
    EXPECT_EQ(pad->HatValue(0), 0);
    pad->m_axisDeadZone = 0.2f;
    // A deflection of 0.1 lies inside the dead zone of 0.2 and reads exactly 0. Adding 0x8000 to
    // the axis number asks for the negated value, which is 0 here as well.
    EXPECT_EQ(pad->AxisValue(0), 0.0f);
    EXPECT_NEAR(pad->AxisValue(0 | 0x8000), 0.0, 1e-6);
    Frame();  // right trigger full
    EXPECT_NEAR(pad->ButtonValue(GP_RIGHTTRIGGER), 1.0, 0.01);
    Frame();  // stick 0.6: with dead zone 0.2 reads 0.5
    // What lies beyond the dead zone is stretched over the full range, so full deflection still
    // reads 1: (0.6 - 0.2) / (1 - 0.2) = 0.5.
    EXPECT_NEAR(pad->AxisValue(0), 0.5, 0.01);
    EXPECT_NEAR(pad->AxisValue(0x8000), -0.5, 0.01);
    // Read as a button, the axis ignores the dead zone and gives 0.6 rather than 0.5. With 0x2000
    // added, the same positive deflection reads 0.
    EXPECT_NEAR(pad->ButtonValue(0x1000), 0.6, 0.01);  // the axis as a button
    EXPECT_EQ(pad->ButtonValue(0x1000 | 0x2000), 0.0f);
}

// The row for this pad maps dpup to -a1, dpdown to +a1, dpleft to -a0 and dpright to +a0. Each
// half must read 0 at rest and while the stick is pushed the other way, so opposite directions are
// never down together.
TEST_F(GamepadTest, PadOfTheBuiltinDatabaseReadsItsHalfAxisDpadAsButtons) {
    Start({{2, Fixture("nes30.evemu")}});
    EXPECT_NE(out.text.find("looks like a joystick with guid : 030000003512000012ab000010010000"), std::string::npos);
    CGamepad* pad = Gamepad_Get(2);
    Frame();  // button 0x120 down
    ASSERT_TRUE(pad->IsConnected());
    EXPECT_STREQ(pad->Description(), "8BitDo NES30 Gamepad");
    EXPECT_EQ(pad->ButtonValue(GP_A), 1.0f);
    for (int b : {GP_DPUP, GP_DPDOWN, GP_DPLEFT, GP_DPRIGHT}) EXPECT_EQ(pad->ButtonValue(b), 0.0f) << b;
    Frame();  // y fully negative, x fully positive
    EXPECT_EQ(pad->ButtonValue(GP_DPUP), 1.0f);
    // The positive end stops at 32767, and 32767 / 32768 is about 0.99997, so this half needs a
    // tolerance. The negative end reaches -32768 and reads exactly 1.
    EXPECT_NEAR(pad->ButtonValue(GP_DPRIGHT), 1.0f, 1e-4);  // 32767 of 32768
    EXPECT_EQ(pad->ButtonValue(GP_DPDOWN), 0.0f);
    EXPECT_EQ(pad->ButtonValue(GP_DPLEFT), 0.0f);
    Frame();  // A up, start (0x12b, b11) down, y fully positive, x centred
    EXPECT_TRUE(pad->ButtonReleased(GP_A));
    EXPECT_TRUE(pad->ButtonPressed(GP_START));
    EXPECT_NEAR(pad->ButtonValue(GP_DPDOWN), 1.0f, 1e-4);
    EXPECT_EQ(pad->ButtonValue(GP_DPUP), 0.0f);
    EXPECT_EQ(pad->ButtonValue(GP_DPRIGHT), 0.0f);
}

// Without a usable vendor and product the GUID is built from the name: the bytes 43 68 65 61 70 20
// 50 61 64 20 31 32 spell "Cheap Pad 12", and the rest of the name does not fit. Having no
// mapping, the pad shows its raw buttons and axes in enumeration order.
TEST_F(GamepadTest, RawPadUsesTheNameGuidEnumerationOrderCorrectionAndHats) {
    Start({{0, Fixture("rawpad.evemu")}});
    // Name-based GUID: bus 3, then the first 12 bytes of the name.
    EXPECT_NE(out.text.find("looks like a joystick with guid : 03000000436865617020506164203132"), std::string::npos);
    EXPECT_NE(out.text.find("Unable to find mapping for device \"Cheap Pad 1234567890\""), std::string::npos);
    // Joystick buttons first, then the keys below BTN_JOYSTICK.
    const size_t b120 = out.text.find("Joystick has button: 0x120"), b121 = out.text.find("Joystick has button: 0x121"),
                 b1e = out.text.find("Joystick has button: 0x1e");
    // This check is needed because npos is the largest size_t, and a missing last line would
    // satisfy the comparison below. If either of the other two lines is missing, one of the
    // comparisons fails by itself.
    ASSERT_NE(b1e, std::string::npos);
    EXPECT_LT(b120, b121);
    EXPECT_LT(b121, b1e);
    CGamepad* pad = Gamepad_Get(0);
    Frame();  // centred
    EXPECT_NE(out.text.find("No gamepad mapping found for GUID 03000000436865617020506164203132"), std::string::npos);
    EXPECT_EQ(pad->ButtonCount(), 3);
    EXPECT_EQ(pad->AxisCount(), 2);
    EXPECT_EQ(pad->AxisValue(0), 0.5f);  // a centred stick reads 0.5 without a mapping
    Frame();  // KEY_A down (the last button), x = 113
    EXPECT_EQ(pad->ButtonValue(2), 1.0f);
    EXPECT_EQ(pad->ButtonValue(0), 0.0f);
    // 113 is the lowest value of the flat zone and 142, in the next step, the highest; both count
    // as centred.
    EXPECT_EQ(pad->AxisValue(0), 0.5f);
    Frame();  // x = 142, y = 0
    EXPECT_EQ(pad->AxisValue(0), 0.5f);
    // Unmapped axes run from 0 to 1 rather than from -1 to 1: the minimum reads 0, the centre 0.5
    // and the maximum 1.
    EXPECT_EQ(pad->AxisValue(1), 0.0f);
    Frame();  // hat down-right
    // Right 2 plus down 4.
    EXPECT_EQ(pad->HatValue(0), 6);
    Frame();  // x = 255
    EXPECT_NEAR(pad->AxisValue(0), 1.0, 0.0001);
}

TEST(EvdevCorrection, FlatZoneSaturationAndDegenerateRanges) {
    // The centre of 0..255 is 127.5, and a flat of 15 on either side spans 112.5 to 142.5, so the
    // whole numbers 113 to 142 correct to 0, while 112 and 143 are the first to move.
    const EvdevAxisCorrection c = Evdev_MakeCorrection(0, 255, 15);
    for (int v = 113; v <= 142; v++) EXPECT_EQ(Evdev_Correct(c, v), 0) << v;
    EXPECT_GT(Evdev_Correct(c, 143), 0);
    EXPECT_LT(Evdev_Correct(c, 112), 0);
    EXPECT_EQ(Evdev_Correct(c, 255), 32767);
    EXPECT_EQ(Evdev_Correct(c, 0), -32768);
    // Values far outside the range: the product needs 64 bits.
    const EvdevAxisCorrection narrow = Evdev_MakeCorrection(0, 1000, 0);
    EXPECT_EQ(Evdev_Correct(narrow, 100000), 32767);
    EXPECT_EQ(Evdev_Correct(narrow, -100000), -32768);
    EXPECT_EQ(Evdev_Correct(narrow, INT32_MAX), 32767);
    EXPECT_EQ(Evdev_Correct(narrow, INT32_MIN), -32768);
    // An empty range has nothing to scale by, so the correction is marked unused; the result is
    // still clamped to 16 bits, as 100000 shows.
    EXPECT_FALSE(Evdev_MakeCorrection(5, 5, 0).used);
    EXPECT_EQ(Evdev_Correct(Evdev_MakeCorrection(5, 5, 0), 100000), 32767);
    // The coefficient stays 0 instead of being divided out, and so even the maximum of the range
    // corrects to 0.
    const EvdevAxisCorrection zero = Evdev_MakeCorrection(0, 4, 1);  // divisor 0
    EXPECT_EQ(zero.coefficient, 0);
    EXPECT_EQ(Evdev_Correct(zero, 4), 0);
    // Each row is x, y and the expected hat bits, where 0 is the low end, 1 the centre and 2 the
    // high end. For example 0, 0 is up-left: 1 + 8 = 9.
    const int32_t table[][3] = {{0, 0, 9}, {1, 0, 1}, {2, 0, 3}, {0, 1, 8}, {1, 1, 0},
                                {2, 1, 2}, {0, 2, 12}, {1, 2, 4}, {2, 2, 6}};
    for (const auto& t : table) EXPECT_EQ(Evdev_HatValue(t[0], t[1]), t[2]);
}

TEST_F(GamepadTest, DenyListedDeviceIsNotAJoystickAndIsClosedWhenItGoes) {
    Start({{1, Fixture("mouse.evemu")}});
    EXPECT_NE(out.text.find("!!!!!Hmmmm we don't think this is a joystick!!!!!"), std::string::npos);
    EXPECT_EQ(out.text.find("Joystick: Wireless Mouse"), std::string::npos);
    // 40 frames are more than the 32 within which an empty slot is looked at again, so a repeated
    // probe would show up as a second open.
    for (int i = 0; i < 40; i++) Frame();
    EXPECT_FALSE(Gamepad_Get(1)->IsConnected());
    EXPECT_EQ(evfake::Reg().opens, 1);  // kept open, never probed again
    evfake::Reg().slots[1]->present = false;
    Frame();
    // A rejected device still holds a descriptor, which has to be closed when the device vanishes.
    // No event is posted, because the pad was never reported as connected.
    EXPECT_EQ(evfake::Reg().closes, 1);
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(GamepadTest, DroppedEventsRereadTheAxes) {
    Start({{0, Fixture("rawpad.evemu")}});
    Frame();
    evfake::Device& d = *evfake::Reg().slots[0];
    // Only the device's current state changes and no axis event is queued, so the new value can be
    // learnt only by asking the device again. That is what SYN_DROPPED calls for: 255 corrects to
    // 32767 and reads as 1.
    d.abs[ABS_X].value = 255;  // the move itself was lost
    input_event dropped = {};
    dropped.type = EV_SYN;
    dropped.code = SYN_DROPPED;
    d.pending.push_back(dropped);
    Gamepad_Update();
    EXPECT_NE(out.text.find("Event SYN_DROPPED detected"), std::string::npos);
    EXPECT_NE(out.text.find("Joystick : Re-read Axis 0 (0) val= 32767\n"), std::string::npos);
    EXPECT_NEAR(Gamepad_Get(0)->AxisValue(0), 1.0, 0.0001);
}

TEST_F(GamepadTest, UnplugLosesThePadAndItComesBackWithin32Frames) {
    Start({{5, Fixture("xpad.evemu")}});
    Frame();
    ASSERT_TRUE(Gamepad_Get(5)->IsConnected());
    evfake::Reg().slots[5]->present = false;
    Frame();
    EXPECT_FALSE(Gamepad_Get(5)->IsConnected());
    EXPECT_EQ(evfake::Reg().closes, 1);  // the vanished descriptor is closed
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[1], "75 event_type=gamepad lost;pad_index=5;");
    evfake::Reg().slots[5]->present = true;
    int frames = 0;
    // The limit of 40 lets a pad that never returns fail the check below instead of looping for
    // ever.
    while (!Gamepad_Get(5)->IsConnected() && frames < 40) {
        Frame();
        frames++;
    }
    EXPECT_LE(frames, 33);
    // Loss and return each post exactly one event, and the pad keeps index 5, the slot of its
    // device.
    ASSERT_EQ(g_posted.size(), 3u);
    EXPECT_EQ(g_posted[2], "75 event_type=gamepad discovered;pad_index=5;");
}

TEST_F(GamepadTest, AnyDeviceEventIsSafe) {
    Start({{0, Fixture("rawpad.evemu")}, {1, Fixture("xpad.evemu")}});
    // The fixed seed gives the same events on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int frame = 0; frame < 50; frame++) {
        for (int slot : {0, 1}) {
            evfake::Device& d = *evfake::Reg().slots[slot];
            for (int i = 0; i < 40; i++) {
                input_event e = {};
                // Types 0 to 5 run from EV_SYN to EV_SW, and codes up to 1099 go past KEY_MAX,
                // which is 767. Codes the pad never declared and values far outside an axis range
                // therefore turn up, yet buttons must stay finite and axes within -1 to 1.
                e.type = (uint16_t)(rng() % 6);
                e.code = (uint16_t)(rng() % 1100);
                e.value = (int32_t)rng();
                d.pending.push_back(e);
            }
        }
        Gamepad_Update();
    }
    for (int slot : {0, 1}) {
        CGamepad* pad = Gamepad_Get(slot);
        for (int b = 0; b < pad->ButtonCount(); b++) EXPECT_TRUE(std::isfinite(pad->ButtonValue(b)));
        for (int a = 0; a < pad->AxisCount(); a++) EXPECT_LE(std::fabs(pad->AxisValue(a)), 1.0f);
    }
}

// ---- mappings --------------------------------------------------------------

class MappingTest : public GamepadTest {};

TEST_F(MappingTest, EveryBuiltinRowParsesAndPrintsBack) {
    const std::string text = Gamepad_BuiltinMappingText();
    // "# Linux", then the adapter's row first.
    EXPECT_EQ(text.rfind("# Linux\n030000005e0400008e02000020010000,8BitDo Adapter,a:b0,b:b1,back:b6,dpdown:h0.4,"
                         "dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b8,leftshoulder:b4,leftstick:b9,lefttrigger:a2,"
                         "leftx:a0,lefty:a1,rightshoulder:b5,rightstick:b10,righttrigger:a5,rightx:a3,righty:a4,"
                         "start:b7,x:b2,y:b3,platform:Linux,\n",
                         0),
              0u);
    // The Linux section of the public database as the system's controller
    // library carries it: the wired pad of the xpad fixture, pads with a
    // d-pad made of axis halves and with an inverted axis.
    EXPECT_NE(text.find("\n030000005e0400008e02000014010000,X360 Controller,a:b0,b:b1,back:b6,"), std::string::npos);
    EXPECT_NE(text.find(",8BitDo NES30 Gamepad,a:b0,b:b1,back:b10,dpdown:+a1,dpleft:-a0,dpright:+a0,dpup:-a1,"),
              std::string::npos);
    EXPECT_NE(text.find("~,"), std::string::npos);
    std::set<std::string> guids;
    std::istringstream in(text);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_NE(line.find("platform:Linux,"), std::string::npos);
        std::unique_ptr<GamepadMapping> row(GamepadMapping_Parse(line.c_str()));
        ASSERT_TRUE(row) << line;
        EXPECT_EQ(row->platform, 6);
        int entries = 0;
        // Kind 0 marks an input that the row leaves unmapped, so this counts the mapped ones.
        for (const auto& e : row->entries) entries += e.kind != 0;
        EXPECT_GE(entries, 8) << line;
        // insert reports false for a GUID seen before; two built-in rows with one GUID would leave
        // one of them unreachable by lookup.
        EXPECT_TRUE(guids.insert(row->guid).second) << line;
        // Printed back and parsed again, the row is the same.
        std::unique_ptr<GamepadMapping> again(GamepadMapping_Parse(row->ToText().c_str()));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->ToText(), row->ToText());
        // The printed form puts the platform in lower case straight after the name and the inputs
        // after it, so it differs from the source row. That is why the round trip compares two
        // printed texts.
        EXPECT_EQ(row->ToText().find(row->guid + "," + row->name + ",platform:linux,"), 0u);
        rows++;
    }
    EXPECT_EQ(rows, Gamepad_BuiltinMappingRows());
    EXPECT_GE(rows, 300);
    // Added as one block, the text must give the same count as row by row: comments and empty
    // lines are passed over and not counted.
    EXPECT_EQ(Gamepad_AddMappings(text.data(), text.size()), rows);
    Gamepad_ClearMappings();
}

TEST_F(MappingTest, ParseMarksHalvesAndBadLines) {
    std::unique_ptr<GamepadMapping> m(GamepadMapping_Parse(
        "0300,Pad,righty:a3~,rightx:a12~,+leftx:h0.2,-leftx:h0.8,dpup:-a1,dpdown:+a1,touchpad:b9,a:,x:z3,"
        "platform:PS4,b:b1,broken,y:b2"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->platform, 0);  // a platform outside the four
    EXPECT_EQ(m->entries[GP_RIGHTY].flags, GamepadMappingEntry::Inverted);
    EXPECT_EQ(m->entries[GP_RIGHTX].flags, 0);  // the mark after two digits is not seen
    // A sign before the input name picks a half of the output and fills its own entry, here the
    // positive half of leftx. A sign before the raw axis, as in dpup:-a1, is kept as a flag on the
    // ordinary entry instead.
    EXPECT_EQ(m->entries[GP_LEFTX_POS].kind, GamepadMappingEntry::Hat);
    EXPECT_EQ(m->entries[GP_LEFTX_POS].hatMask, 2);
    EXPECT_EQ(m->entries[GP_LEFTX_NEG].hatMask, 8);
    EXPECT_EQ(m->entries[GP_DPUP].flags, GamepadMappingEntry::Negative);
    EXPECT_EQ(m->entries[GP_DPDOWN].flags, GamepadMappingEntry::Positive);
    EXPECT_EQ(m->entries[GP_A].kind, 0);
    // An unknown source letter leaves the input unmapped and is reported, but parsing goes on: b,
    // further along the line, is still read. The field without a colon is what ends it.
    EXPECT_EQ(m->entries[GP_X].kind, 0);
    EXPECT_EQ(m->entries[GP_B].index, 1);
    EXPECT_EQ(m->entries[GP_Y].kind, 0);  // after the field without a colon
    EXPECT_NE(out.text.find("Unable to parse gamepad mapping value - z3"), std::string::npos);

    // Half axes and hat halves read 0 at rest and 1 (or -1) pressed.
    const float rest[2] = {0, 0}, up[2] = {0, -1}, down[2] = {0, 1};
    const int32_t none = 0, left = 8, right = 2;
    // Evaluates one input against two raw axes and one hat, with no buttons at all.
    auto v = [&](int input, const float* axes, int32_t hat) {
        return getMappedPadValueForMappingInput(m.get(), input, axes, 2, nullptr, 0, &hat, 1);
    };
    EXPECT_EQ(v(GP_DPUP, rest, none), 0.0f);
    EXPECT_EQ(v(GP_DPUP, up, none), 1.0f);
    EXPECT_EQ(v(GP_DPDOWN, up, none), 0.0f);
    EXPECT_EQ(v(GP_DPDOWN, down, none), 1.0f);
    // Without a plain leftx entry the value is put together from its two halves: hat right gives
    // 1, hat left gives -1, and a centred hat gives 0.
    EXPECT_EQ(v(GP_LEFTX, rest, none), 0.0f);
    EXPECT_EQ(v(GP_LEFTX, rest, right), 1.0f);
    EXPECT_EQ(v(GP_LEFTX, rest, left), -1.0f);
    // An index beyond the raw arrays reads as released.
    std::unique_ptr<GamepadMapping> far(GamepadMapping_Parse("g,n,a:b40,leftx:a9,dpup:h3.1,"));
    // Printed back in input order, each kind with its own letter.
    EXPECT_EQ(far->ToText(), "g,n,platform:linux,a:b40,dpup:h3.1,leftx:a9,");
    // Only button 0, axes 0 and 1 and hat 0 exist here, while the row asks for button 40, axis 9
    // and hat 3. Button 0 is held, so a read that fell back to the first element would show.
    const float b[1] = {1};
    EXPECT_EQ(getMappedPadValueForMappingInput(far.get(), GP_A, rest, 2, b, 1, &right, 1), 0.0f);
    EXPECT_EQ(getMappedPadValueForMappingInput(far.get(), GP_LEFTX, rest, 2, b, 1, &right, 1), 0.0f);
    EXPECT_EQ(getMappedPadValueForMappingInput(far.get(), GP_DPUP, rest, 2, b, 1, &right, 1), 0.0f);

    // A row needs the commas after both GUID and name; "g,n," has them and is a valid mapping with
    // no inputs.
    EXPECT_EQ(GamepadMapping_Parse("onlyguid"), nullptr);
    EXPECT_EQ(GamepadMapping_Parse("g,n"), nullptr);
    std::unique_ptr<GamepadMapping> bare(GamepadMapping_Parse("g,n,"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->ToText(), "g,n,platform:linux,");
}

TEST_F(MappingTest, LaterRowsWinAndTheEnvironmentOverridesTheFile) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    char tmpl[] = "/tmp/kn-gamepad-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/assets").c_str()), 0);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // start-up reads it. Its lines cover a comment, an empty line, Windows line ends and a row
    // that cannot be parsed, none of which may cost the good row.
    std::ofstream(dir + "/assets/gamecontrollerdb.txt")
        << "# file\r\n\r\n030000005e0400008e02000014010000,From File,a:b3,platform:Linux,\r\nnot a row\n";
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Both sources name the same GUID with different buttons, so the name found afterwards tells
    // which one won. The variable has to be set before Start and is removed right after it, to
    // keep it out of later tests.
    setenv("SDL_GAMECONTROLLERCONFIG", "030000005e0400008e02000014010000,From Env,a:b2,platform:Linux,", 1);
    Start({{0, Fixture("xpad.evemu")}});
    unsetenv("SDL_GAMECONTROLLERCONFIG");
    // Leave the directory before deleting it, or the tests that follow would run in one that no
    // longer exists.
    ASSERT_EQ(chdir(cwd), 0);
    std::system(("rm -rf " + dir).c_str());
    EXPECT_NE(out.text.find("Unable to parse mapping string - not a row\n"), std::string::npos);
    // The lookup ignores the case of the hex digits: the rows are written in lower case.
    const GamepadMapping* m = Gamepad_FindMappingByText("030000005E0400008E02000014010000");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "From Env");
    Frame();
    EXPECT_STREQ(Gamepad_Get(0)->Description(), "From Env");
    const std::string all = Gamepad_GetHardwareMappings();
    // The listing runs from the strongest row to the weakest: environment, then file, then
    // built-in.
    EXPECT_EQ(all.find("030000005e0400008e02000014010000,From Env,platform:linux,a:b2,\n"), 0u);
    EXPECT_LT(all.find("From File"), all.find("X360 Controller"));
    // A row added later wins the lookup.
    const std::string later = "030000005e0400008e02000014010000,Later,a:b1,platform:Linux,";
    EXPECT_EQ(Gamepad_AddMappings(later.data(), later.size()), 1);
    EXPECT_EQ(Gamepad_FindMappingByText("030000005e0400008e02000014010000")->name, "Later");
}

}  // namespace
