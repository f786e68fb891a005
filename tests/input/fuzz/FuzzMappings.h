// One fuzz input through the mapping reader (shared by the libFuzzer target
// and the replay test): added rows print back as lines that parse to rows of
// the same identity and entry kinds (numbers the text form cannot carry, such
// as a hat index of two digits, may read back differently), and every
// logical input reads a finite value within -1..1 from any raw state.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "input/Gamepad.h"

namespace kntest {

inline void FuzzMappings(const uint8_t* data, size_t size) {
    const int added = Gamepad_AddMappings(reinterpret_cast<const char*>(data), size);
    const std::string all = Gamepad_GetHardwareMappings();
    size_t lines = 0;
    for (char c : all) lines += c == '\n';
    if ((int)lines != added) std::abort();
    size_t pos = 0;
    const float axes[3] = {-1.0f, 0.5f, 1.0f}, buttons[2] = {1.0f, 0.0f};
    const int32_t hats[1] = {15};
    while (pos < all.size()) {
        const size_t end = all.find('\n', pos);
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        std::unique_ptr<GamepadMapping> row(GamepadMapping_Parse(line.c_str()));
        if (!row) std::abort();
        std::unique_ptr<GamepadMapping> again(GamepadMapping_Parse(row->ToText().c_str()));
        if (!again || again->guid != row->guid || again->name != row->name || again->platform != row->platform)
            std::abort();
        for (int i = 0; i < GAMEPAD_INPUT_COUNT; i++)
            if (again->entries[i].kind != row->entries[i].kind) std::abort();
        for (int input = 0; input < GAMEPAD_INPUT_COUNT; input++) {
            const float v = getMappedPadValueForMappingInput(row.get(), input, axes, 3, buttons, 2, hats, 1);
            if (!std::isfinite(v) || v < -1.0f || v > 1.0f) std::abort();
        }
    }
    Gamepad_ClearMappings();
}

}  // namespace kntest
