// The mapping rows the runner knows without any file. Each row follows from
// the fixed event codes a kernel driver reports for a pad and the order in
// which the event-device layer numbers them: buttons from BTN_JOYSTICK
// (0x120) upwards, absolute axes in code order with the hat codes left out,
// the d-pad's ABS_HAT0X/ABS_HAT0Y pair as hat 0 (1 up, 2 right, 4 down,
// 8 left). The GUID is the one that layer builds from the device's bus,
// vendor, product and version words (little-endian, each followed by a zero
// word). Other pads need "gamecontrollerdb.txt" or SDL_GAMECONTROLLERCONFIG.
#include "input/Gamepad.h"

namespace {

const char kBuiltinMappings[] =
    "# Linux\n"
    // USB 045e:028e version 0x0120, an adapter driven by the xbox pad driver
    // (xpad): BTN_A 0x130, BTN_B 0x131, BTN_X 0x133, BTN_Y 0x134, BTN_TL
    // 0x136, BTN_TR 0x137, BTN_SELECT 0x13a, BTN_START 0x13b, BTN_MODE
    // 0x13c, BTN_THUMBL 0x13d, BTN_THUMBR 0x13e number b0..b10; ABS_X, ABS_Y,
    // ABS_Z (left trigger), ABS_RX, ABS_RY, ABS_RZ (right trigger) a0..a5.
    "030000005e0400008e02000020010000,8BitDo Adapter,a:b0,b:b1,back:b6,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
    "dpup:h0.1,guide:b8,leftshoulder:b4,leftstick:b9,lefttrigger:a2,leftx:a0,lefty:a1,rightshoulder:b5,"
    "rightstick:b10,righttrigger:a5,rightx:a3,righty:a4,start:b7,x:b2,y:b3,platform:Linux,\n"
    // USB 045e:028e version 0x0114, the wired pad itself under xpad: the same
    // codes, so the same numbering.
    "030000005e0400008e02000014010000,Xbox 360 pad (xpad),a:b0,b:b1,back:b6,dpdown:h0.4,dpleft:h0.8,"
    "dpright:h0.2,dpup:h0.1,guide:b8,leftshoulder:b4,leftstick:b9,lefttrigger:a2,leftx:a0,lefty:a1,"
    "rightshoulder:b5,rightstick:b10,righttrigger:a5,rightx:a3,righty:a4,start:b7,x:b2,y:b3,platform:Linux,\n"
    // USB 054c:0ce6 version 0x8111 under the playstation HID driver:
    // BTN_SOUTH 0x130 (cross) b0, BTN_EAST 0x131 (circle) b1, BTN_NORTH 0x133
    // (triangle) b2, BTN_WEST 0x134 (square) b3, BTN_TL b4, BTN_TR b5,
    // BTN_TL2 b6, BTN_TR2 b7, BTN_SELECT (create) b8, BTN_START (options) b9,
    // BTN_MODE b10, BTN_THUMBL b11, BTN_THUMBR b12; ABS_X, ABS_Y, ABS_Z (L2),
    // ABS_RX, ABS_RY, ABS_RZ (R2) a0..a5. Face buttons by position: a south,
    // b east, x west, y north.
    "030000004c050000e60c000011810000,PlayStation pad (hid-playstation),a:b0,b:b1,back:b8,dpdown:h0.4,"
    "dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b10,leftshoulder:b4,leftstick:b11,lefttrigger:a2,leftx:a0,"
    "lefty:a1,rightshoulder:b5,rightstick:b12,righttrigger:a5,rightx:a3,righty:a4,start:b9,x:b3,y:b2,"
    "platform:Linux,\n"
    // USB 054c:05c4 version 0x8111, the earlier pad of the same maker under
    // the same driver: the same codes and numbering.
    "030000004c050000c405000011810000,PlayStation pad 4 (hid-playstation),a:b0,b:b1,back:b8,dpdown:h0.4,"
    "dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b10,leftshoulder:b4,leftstick:b11,lefttrigger:a2,leftx:a0,"
    "lefty:a1,rightshoulder:b5,rightstick:b12,righttrigger:a5,rightx:a3,righty:a4,start:b9,x:b3,y:b2,"
    "platform:Linux,\n"
    // USB 057e:2009 version 0x8111 under the nintendo HID driver: BTN_SOUTH
    // b0, BTN_EAST b1, BTN_NORTH b2, BTN_WEST b3, BTN_Z (capture) b4, BTN_TL
    // b5, BTN_TR b6, BTN_TL2 (ZL) b7, BTN_TR2 (ZR) b8, BTN_SELECT (minus) b9,
    // BTN_START (plus) b10, BTN_MODE (home) b11, BTN_THUMBL b12, BTN_THUMBR
    // b13; ABS_X, ABS_Y, ABS_RX, ABS_RY a0..a3; the triggers are buttons.
    "030000007e0500000920000011810000,Pro pad (hid-nintendo),a:b0,b:b1,back:b9,dpdown:h0.4,dpleft:h0.8,"
    "dpright:h0.2,dpup:h0.1,guide:b11,leftshoulder:b5,leftstick:b12,lefttrigger:b7,leftx:a0,lefty:a1,"
    "rightshoulder:b6,rightstick:b13,righttrigger:b8,rightx:a2,righty:a3,start:b10,x:b3,y:b2,"
    "platform:Linux,\n";

}  // namespace

const char* Gamepad_BuiltinMappingText() { return kBuiltinMappings; }
