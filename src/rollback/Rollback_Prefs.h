// Player preferences: a script value encoded with the state's value format
// into a block of at most 800 bytes, and decoded back.
#pragma once
#include <cstdint>

struct RValue;

constexpr uint32_t kPlayerPrefsMax = 800;

#pragma pack(push, 1)
struct PlayerPrefsRecord {
    uint32_t length;
    uint8_t valid;
    uint8_t data[kPlayerPrefsMax];
};
#pragma pack(pop)
static_assert(sizeof(PlayerPrefsRecord) == 805, "preference record is 805 bytes");

// False (record untouched) when the encoded value is longer than 800 bytes
// or cannot be written.
bool PlayerPrefs_Encode(PlayerPrefsRecord* out, const RValue* value);
// The value back into out (undefined when the block is malformed).
void PlayerPrefs_Decode(const PlayerPrefsRecord* rec, RValue* out);
