// Rollback inputs: the game's input definition (labels and input codes), the
// packing of the local player's input into a few bytes per frame, the
// per-player buffers the session fills, and the struct the game reads.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ZQObjectBase;
struct RValue;

struct InputDefinitionEntry {
    std::string label;
    int32_t code;
};

struct RollbackInputState {
    std::vector<InputDefinitionEntry> definition;  // sorted by code, unique
    std::map<int32_t, std::vector<InputDefinitionEntry>> mocks;
    int32_t inputSize = 0;
    int32_t playerCount = 0;
    std::vector<uint8_t> sample;
    std::vector<std::vector<uint8_t>> current, previous;
    std::vector<uint8_t> last, all;
};
extern RollbackInputState g_RollbackInput;

// The most bits a definition may take (the session's input records).
constexpr int32_t kRollbackInputMaxBits = 240;

int32_t RollbackInput_CodeWidth(int32_t code);
void RollbackInput_WriteBits(uint8_t* bytes, uint32_t value, int32_t width, int32_t pos);
uint32_t RollbackInput_ReadBits(const uint8_t* bytes, int32_t* pos, int32_t width);

void RollbackInput_Define(ZQObjectBase* def);
void RollbackInput_DefineMock(int32_t player, ZQObjectBase* def);
void RollbackInput_DefineDefault();
void RollbackInput_Resize(int32_t players);
const std::vector<uint8_t>& RollbackInput_Sample();
void RollbackInput_Shift();
// A new struct of the player's inputs (empty after the range error).
void RollbackInput_GetStruct(int32_t player, bool mockAllowed, RValue* out);
void RollbackInput_Clear();
