// Gamepads read straight from the kernel's event devices: 32 slots on
// "/dev/input/event%d", each probed for joystick capabilities, given a
// 16-byte GUID, its buttons, axes and hats enumerated, and read without
// blocking once per frame. What the pads are (their mapping, their values as
// scripts see them) belongs to the input layer, which installs EvdevPadHooks.
// Every device call goes through one EvdevIO table that tests replace with
// recorded devices. Main thread only.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

constexpr int EVDEV_SLOTS = 32;
constexpr int EVDEV_KEY_CODES = 768;
constexpr int EVDEV_ABS_CODES = 64;
constexpr int EVDEV_HATS = 4;
constexpr uint16_t EVDEV_NONE = 0xFFFF;

// The device calls; the default table calls the system.
struct EvdevIO {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*read)(int fd, void* buffer, size_t bytes);
    int (*access)(const char* path, int mode);
    int (*close)(int fd);
};

struct EvdevAxisCorrection {
    bool used = false;
    int32_t low = 0, high = 0, coefficient = 0;
};

struct EvdevDevice {
    int fd = -1;
    char path[32] = {};
    uint8_t guid[16] = {};
    std::string name;
    bool isJoystick = false;
    int buttonCount = 0, axisCount = 0, hatCount = 0, ballCount = 0;
    int32_t hatState[EVDEV_HATS][2] = {};  // x, y: 0 negative, 1 centred, 2 positive
    int32_t ballValues[2][2] = {};         // kept, never fed
    uint16_t keyMap[EVDEV_KEY_CODES];      // button index, EVDEV_NONE when the key is absent
    uint16_t absMap[EVDEV_ABS_CODES];      // axis index, EVDEV_NONE when absent
    EvdevAxisCorrection correction[EVDEV_ABS_CODES];
    uint8_t buttons[EVDEV_KEY_CODES] = {};  // event value: 0 up, 1 down, 2 repeat
    float axes[EVDEV_ABS_CODES] = {};
    int32_t hats[EVDEV_HATS] = {};
    bool resynchronised = false;
};

// What the input layer is told about the slots.
struct EvdevPadHooks {
    // The mapping's name for the GUID into *name; false when there is none.
    bool (*findMapping)(const uint8_t guid[16], std::string* name) = nullptr;
    // A joystick was probed into the slot: its counts and description.
    void (*probed)(int slot, const EvdevDevice& device, const char* description) = nullptr;
    // The slot's device went away.
    void (*lost)(int slot) = nullptr;
    bool (*isConnected)(int slot) = nullptr;
    // First update of a probed joystick: GUID, description, connected.
    void (*connect)(int slot, const EvdevDevice& device) = nullptr;
    // The frame's values, read.
    void (*deliver)(int slot, const EvdevDevice& device) = nullptr;
};

const EvdevIO& Evdev_SystemIO();
// Replaces the device calls (null: the system's). Takes effect for the next
// open; call before Evdev_Init.
void Evdev_SetIO(const EvdevIO* io);

// Opens and probes every slot.
void Evdev_Init(const EvdevPadHooks& hooks);
// One frame: re-probe one empty slot, notice vanished devices, read events.
void Evdev_Update();
// Closes every descriptor.
void Evdev_Shutdown();
// The slot's record, or null when no device has opened in it since Evdev_Init.
const EvdevDevice* Evdev_Device(int slot);

// The axis correction of one absolute axis from its range, and its use.
EvdevAxisCorrection Evdev_MakeCorrection(int32_t minimum, int32_t maximum, int32_t flat);
int32_t Evdev_Correct(const EvdevAxisCorrection& c, int32_t value);
// The hat mask (1 up, 2 right, 4 down, 8 left) of the x and y states.
int32_t Evdev_HatValue(int32_t xState, int32_t yState);
// True for the USB vendor and product of a device never taken as a joystick.
bool Evdev_IsDenied(uint16_t vendor, uint16_t product);
