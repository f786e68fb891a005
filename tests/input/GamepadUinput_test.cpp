// Where /dev/uinput is writable, a virtual pad made through it is read
// through the real "/dev/input" devices; elsewhere the test skips.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../common/CaptureConsole.h"
#include "input/Gamepad.h"
#include "linux/Evdev.h"

namespace {

// A failed or short write ends only this helper, because ASSERT returns from the function it
// stands in. The test body then carries on and still reaches its clean-up.
void Emit(int fd, int type, int code, int value) {
    input_event e = {};
    e.type = (uint16_t)type;
    e.code = (uint16_t)code;
    e.value = value;
    ASSERT_EQ(write(fd, &e, sizeof e), (ssize_t)sizeof e);
}

CGamepad* FindPad(const char* description) {
    for (int i = 0; i < g_GamepadCount; i++)
        if (g_Gamepads[i] && std::strcmp(g_Gamepads[i]->Description(), description) == 0) return g_Gamepads[i];
    return nullptr;
}

}  // namespace

TEST(GamepadUinput, VirtualPadIsReadThroughTheEventDevices) {
    const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "/dev/uinput is not writable here: the recorded-device tests cover the reader";
    // Event types and codes have to be declared before UI_DEV_CREATE, since the kernel drops
    // events of a kind the device never announced.
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ioctl(fd, UI_SET_KEYBIT, BTN_SOUTH);
    ioctl(fd, UI_SET_KEYBIT, BTN_EAST);
    ioctl(fd, UI_SET_ABSBIT, ABS_X);
    ioctl(fd, UI_SET_ABSBIT, ABS_Y);
    uinput_user_dev dev = {};
    std::snprintf(dev.name, sizeof dev.name, "kn uinput test pad");
    dev.id.bustype = BUS_VIRTUAL;
    dev.id.vendor = 0;
    dev.id.product = 0;
    for (int a : {ABS_X, ABS_Y}) {
        dev.absmin[a] = -100;
        dev.absmax[a] = 100;
    }
    ASSERT_EQ(write(fd, &dev, sizeof dev), (ssize_t)sizeof dev);
    ASSERT_EQ(ioctl(fd, UI_DEV_CREATE), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // udev makes the node

    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    Evdev_SetIO(nullptr);
    Gamepad_StartUp();
    CGamepad* pad = nullptr;
    // A pad may need several updates before it connects, so the search is repeated; the limit of
    // 40 keeps a missing pad from hanging the test.
    for (int frame = 0; frame < 40 && !(pad && pad->IsConnected()); frame++) {
        Gamepad_Update();
        pad = FindPad("kn uinput test pad");
    }
    bool down = false;
    if (pad && pad->IsConnected()) {
        Emit(fd, EV_KEY, BTN_SOUTH, 1);
        // The report event closes the packet; until it arrives, the kernel does not hand the key
        // press to readers.
        Emit(fd, EV_SYN, SYN_REPORT, 0);
        for (int frame = 0; frame < 20 && !down; frame++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Gamepad_Update();
            down = pad->ButtonDown(0);
        }
    }
    // Clean-up comes before the verdicts: a failing ASSERT would return early and leave g_pConsole
    // pointing at the local console and the virtual device in place.
    Gamepad_Shutdown();
    g_pConsole = saved;
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    ASSERT_TRUE(pad) << out.text;
    EXPECT_TRUE(down) << out.text;
}
