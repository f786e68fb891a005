// Input definitions, packing and the per-player input structs.
#include "rollback/Rollback_Input.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/Graphics_Window.h"
#include "input/Gamepad.h"
#include "input/IO_Main.h"
#include "vm/Code_Variable.h"

// Packs device state into a short bit string and unpacks each player's bits into the struct that
// scripts read. The definition is a list of labels and codes sorted by code; that order and the
// code widths fix where a field lies, so writer and reader must walk it alike. Resize sizes the
// buffers and has to follow a change of definition, Sample packs this machine's devices, and Shift
// cuts the joined bytes of all players into current and previous. GetStruct then unpacks one
// player and may lay mock input on top.
RollbackInputState g_RollbackInput;

namespace {

// Gives the bits needed to hold v: 250 needs 8, 500 needs 9, 16000 needs 14, and 0 gives 0.
int32_t BitsFor(uint32_t v) {
    int32_t n = 0;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

// The two ranges leave out 32775 and 32776, which count as analogue and take a wider field, so a
// code passes only one of these three tests.
bool IsGamepadButton(int32_t c) { return (c >= 32769 && c <= 32774) || (c >= 32777 && c <= 32784); }
bool IsGamepadAnalogue(int32_t c) { return c == 32775 || c == 32776; }
bool IsGamepadAxis(int32_t c) { return c >= 32785 && c <= 32788; }

// Members in member-table order with their names.
void Members(ZQObjectBase* obj, std::vector<std::pair<std::string, RValue*>>& out) {
    out.clear();
    PropertyMap* map = obj->m_properties;
    for (int k = 0; map && k < map->Size(); ++k) {
        auto& e = map->EntryAt(k);
        if (!e.Occupied()) continue;
        // The object's slot cell is preferred, with the map entry's value as the fallback. The
        // list holds pointers and not copies, so use it only while the object stays unchanged.
        RValue* cell = obj->SlotCell(e.key);
        if (!cell) cell = e.value;
        if (!cell || cell->Kind() == VALUE_UNSET) continue;
        const char* n = Variable_GetName(-1, e.key);
        out.emplace_back(n ? n : "", cell);
    }
}

// Gamepads are read from slot 0, and only while a slot exists.
CGamepad* Pad() { return g_GamepadCount > 0 ? Gamepad_Get(0) : nullptr; }

// A scaled pad value as a field: truncated, anything outside a 32-bit
// integer (or not a number) packs 0.
uint32_t Truncated(double v) {
    // Written as a negated range test so that NaN, which fails both comparisons, also ends here;
    // casting such values to an integer would be undefined.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return (uint32_t)(int32_t)v;
}

uint32_t FieldValue(int32_t code) {
    if (code >= 1 && code <= 5) return IO_MouseButtonDown(code, 0) ? 1 : 0;
    if (IsGamepadButton(code) || IsGamepadAnalogue(code) || IsGamepadAxis(code)) {
        const CGamepad* pad = Pad();
        if (!pad) return 0;
        if (IsGamepadButton(code)) return pad->ButtonDown(Gamepad_MapButton(0, code)) ? 1 : 0;
        // 0.5 packs as 125 and a full 1.0 as 250, which fits the 8-bit field. GetStruct divides by
        // 250 to get the value back.
        if (IsGamepadAnalogue(code)) return Truncated((double)pad->ButtonValue(Gamepad_MapButton(0, code)) * 250.0);
        // Moves -1..1 to 0..500: a centred axis packs 250 and 0.5 packs 375, which GetStruct turns
        // back with 375 / 500 * 2 - 1 = 0.5.
        return Truncated(((double)pad->AxisValue(Gamepad_MapAxis(0, code)) + 1.0) * 500.0 * 0.5);
    }
    // Room coordinates go through the views' mapping, each axis from the
    // window point with the other coordinate 0.
    if (code == 40960 || code == 40961) {
        int rx = 0, ry = 0;
        if (code == 40960) GR_Window_MouseToRoom(g_InputState.windowMouseX, 0, &rx, &ry);
        else GR_Window_MouseToRoom(0, g_InputState.windowMouseY, &rx, &ry);
        return (uint32_t)(int32_t)(code == 40960 ? rx : ry);
    }
    // The field is 14 bits wide and so holds 0 to 16383; WriteBits drops any higher bits.
    if (code == 40962) return (uint32_t)g_InputState.windowMouseX;
    if (code == 40963) return (uint32_t)g_InputState.windowMouseY;
    if (code == 40964) return IO_MouseWheelUp(0) ? 1 : 0;
    if (code == 40965) return IO_MouseWheelDown(0) ? 1 : 0;
    // Codes not handled above are taken as keys, and one outside 0 to 255 packs 0.
    return (code >= 0 && code <= 255 && IO_KeyDown(code)) ? 1 : 0;
}

void Remake(std::vector<uint8_t>& b, size_t n) {
    // A buffer that already has the right size keeps its contents; otherwise all of it is zeroed.
    if (b.size() != n) b.assign(n, 0);
}

}  // namespace

// Define, Sample and GetStruct all add up these widths, so changing one moves the fields after it.
// A width must also hold the largest value FieldValue yields for that code.
int32_t RollbackInput_CodeWidth(int32_t code) {
    if (IsGamepadAnalogue(code)) return BitsFor(250);
    if (IsGamepadAxis(code)) return BitsFor(500);
    // Room coordinates can be negative, so they take a whole 32-bit integer.
    if (code == 40960 || code == 40961) return 32;
    if (code == 40962 || code == 40963) return BitsFor(16000);
    return 1;
}

void RollbackInput_WriteBits(uint8_t* bytes, uint32_t value, int32_t width, int32_t pos) {
    for (int32_t j = 0; j < width; ++j) {
        // The value's highest bit goes first, into the lowest free position of the byte. Value 6
        // in 3 bits at position 6 sets bits 6 and 7 of byte 0 and clears bit 0 of byte 1. Zeros
        // are written too, so old contents of the field do not show through.
        const uint32_t bit = (value >> (width - 1 - j)) & 1u;
        const int32_t p = pos + j;
        if (bit) bytes[p / 8] |= (uint8_t)(1u << (p % 8));
        else bytes[p / 8] &= (uint8_t)~(1u << (p % 8));
    }
}

uint32_t RollbackInput_ReadBits(const uint8_t* bytes, int32_t* pos, int32_t width) {
    uint32_t v = 0;
    for (int32_t j = 0; j < width; ++j) {
        const int32_t p = *pos + j;
        // Mirrors RollbackInput_WriteBits: the first position read ends up as the highest bit.
        // Changing the bit order in one means changing it in both.
        v = (v << 1) | ((bytes[p / 8] >> (p % 8)) & 1u);
    }
    *pos += width;
    return v;
}

void RollbackInput_Define(ZQObjectBase* def) {
    if (!def || !def->m_properties) {
        Error_Raise("Empty input definition.");
        return;
    }
    std::vector<std::pair<std::string, RValue*>> members;
    Members(def, members);
    std::vector<InputDefinitionEntry> made;
    int32_t total = 0;
    // Returns false only for errors that end the whole definition: a repeated code or too many
    // bits. A value that is not a real is reported and skipped, and the remaining members are
    // still taken.
    auto add = [&](const std::string& label, const RValue* v) {
        if (v->Kind() != VALUE_REAL) {
            Error_Raise("Input definition with label %s is not a real value or array of reals.", label.c_str());
            return true;
        }
        const int32_t code = (int32_t)v->val;
        for (const auto& e : made)
            if (e.code == code) {
                Error_Raise("Input definition contains constant %d twice which is not allowed.", code);
                return false;
            }
        if (total + RollbackInput_CodeWidth(code) > kRollbackInputMaxBits) {
            Error_Raise("Input definition exceeds 240 bits.");
            return false;
        }
        made.push_back({label, code});
        total += RollbackInput_CodeWidth(code);
        g_pConsole->Output("Pushing '%s' with keycode '%d' to input definition, size %d bits.\n", label.c_str(), code,
                           total);
        return true;
    };
    for (const auto& [label, v] : members) {
        if (v->Kind() == VALUE_ARRAY && v->pArray) {
            // An array ties several codes to one label; GetStruct later merges them into one
            // member.
            for (int32_t k = 0; k < v->pArray->length; ++k)
                if (!add(label, &v->pArray->items[k])) return;
        } else if (!add(label, v)) {
            return;
        }
    }
    // A refused definition leaves the one before it in place.
    std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    // After the sort the layout depends on the codes alone, not on the order of members in the
    // script's struct.
    g_RollbackInput.definition = std::move(made);
    // Rounds up to whole bytes: an analogue button of 8 bits and an axis of 9 make 17 bits, so 3
    // bytes.
    g_RollbackInput.inputSize = (total + 7) / 8;
}

void RollbackInput_DefineMock(int32_t player, ZQObjectBase* def) {
    if (!def || !def->m_properties) {
        Error_Raise("Empty mock input definition for player_id %d.", player);
        return;
    }
    std::vector<std::pair<std::string, RValue*>> members;
    Members(def, members);
    std::vector<InputDefinitionEntry> list;
    for (const auto& [label, v] : members) {
        double d = 0;
        if (v->Kind() == VALUE_REAL) d = v->val;
        else {
            Error_Raise("Mock definition contains non-real value.");
            // Unlike RollbackInput_Define, this keeps the entry after the error, using the
            // converted value.
            d = RValue_ToReal(v);
        }
        list.push_back({label, (int32_t)d});
        g_pConsole->Output("Pushing '%s' with keycode '%d' to mock input definition for player_id %d.\n", label.c_str(),
                           (int32_t)d, player);
    }
    // Replaces the player's earlier list as a whole. The number is not compared with playerCount,
    // so mocks can be set before RollbackInput_Resize has run.
    g_RollbackInput.mocks[player] = std::move(list);
}

void RollbackInput_DefineDefault() {
    RollbackInputState& s = g_RollbackInput;
    if (!s.definition.empty()) return;
    static const InputDefinitionEntry kDefault[] = {{"w", 87},     {"a", 65},  {"s", 83},    {"d", 68},
                                                    {"z", 90},     {"x", 88},  {"c", 67},    {"space", 32},
                                                    {"up", 38},    {"left", 37}, {"down", 40}, {"right", 39}};
    s.definition.assign(std::begin(kDefault), std::end(kDefault));
    std::stable_sort(s.definition.begin(), s.definition.end(),
                     [](const auto& a, const auto& b) { return a.code < b.code; });
    // Twelve entries give (12 + 7) / 8 = 2 bytes. Counting entries works only because each default
    // code is one bit wide; a wider code would need the widths added up.
    s.inputSize = ((int32_t)s.definition.size() + 7) / 8;
}

void RollbackInput_Resize(int32_t n) {
    RollbackInputState& s = g_RollbackInput;
    if (n < 0) n = 0;
    s.playerCount = n;
    Remake(s.sample, (size_t)s.inputSize);
    s.current.resize((size_t)n);
    s.previous.resize((size_t)n);
    for (auto& b : s.current) Remake(b, (size_t)s.inputSize);
    for (auto& b : s.previous) Remake(b, (size_t)s.inputSize);
    // last and all hold the players' bytes end to end: at 2 bytes each, player 1 starts at byte 2.
    Remake(s.last, (size_t)n * (size_t)s.inputSize);
    Remake(s.all, (size_t)n * (size_t)s.inputSize);
}

const std::vector<uint8_t>& RollbackInput_Sample() {
    RollbackInputState& s = g_RollbackInput;
    // The returned reference is to this shared buffer, which the next call overwrites.
    s.sample.assign((size_t)s.inputSize, 0);
    int32_t pos = 0;
    for (const auto& e : s.definition) {
        const int32_t w = RollbackInput_CodeWidth(e.code);
        // A field that would run past the buffer is left out, but pos still moves on by its width,
        // in step with the definition.
        if (pos + w <= s.inputSize * 8) RollbackInput_WriteBits(s.sample.data(), FieldValue(e.code), w, pos);
        pos += w;
    }
    return s.sample;
}

void RollbackInput_Shift() {
    RollbackInputState& s = g_RollbackInput;
    const size_t size = (size_t)s.inputSize;
    for (int32_t i = 0; i < s.playerCount; ++i) {
        const size_t at = (size_t)i * size;
        // Ends the loop before a copy could run past either joined buffer; the players from here
        // on keep their old bytes.
        if (at + size > s.last.size() || at + size > s.all.size()) break;
        s.previous[(size_t)i].assign(s.last.begin() + (long)at, s.last.begin() + (long)(at + size));
        s.current[(size_t)i].assign(s.all.begin() + (long)at, s.all.begin() + (long)(at + size));
    }
    // Must follow the loop, because previous is cut from the old last. The bytes that are current
    // now become previous at the next call.
    s.last = s.all;
}

void RollbackInput_GetStruct(int32_t player, bool mockAllowed, RValue* out) {
    RollbackInputState& s = g_RollbackInput;
    ZQObjectBase* obj = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    // Stored before the range check, so a wrong player id still yields an empty struct.
    RValue_InitObject(out, obj);
    if (player < 0 || player >= s.playerCount) {
        Error_Raise("Input player_id %d is out of range.", player);
        return;
    }
    const std::vector<uint8_t>& cur = s.current[(size_t)player];
    const std::vector<uint8_t>& prev = s.previous[(size_t)player];
    std::unordered_map<std::string, float> written;
    auto put = [&](const std::string& name, float v) {
        auto it = written.find(name);
        // Codes may share a label, and the first value that is not zero stays. With code 32 up and
        // 38 down, the 0 is overwritten by 1; the other way round, the 1 is kept.
        if (it != written.end() && it->second != 0) return;
        written[name] = v;
        obj->AddReal(name.c_str(), v, 7);
    };
    int32_t pos = 0;
    for (const auto& e : s.definition) {
        const int32_t w = RollbackInput_CodeWidth(e.code);
        if (pos + w > (int32_t)cur.size() * 8) break;
        // Copied before the next read moves pos, so the previous frame's field is read from the
        // same place.
        int32_t p2 = pos;
        const uint32_t v = RollbackInput_ReadBits(cur.data(), &pos, w);
        if (e.code >= 40960 && e.code <= 40963) {
            // The cast to int32_t brings back the sign of a room coordinate: a stored 4294967295
            // reads as -1. Window coordinates are taken as unsigned.
            put(e.label, (float)(e.code <= 40961 ? (double)(int32_t)v : (double)v));
        } else if (IsGamepadAnalogue(e.code)) {
            put(e.label, (float)v / 250.0f);
        } else if (IsGamepadAxis(e.code)) {
            put(e.label, (float)v / 500.0f * 2.0f - 1.0f);
        } else {
            const uint32_t was = RollbackInput_ReadBits(prev.data(), &p2, w);
            put(e.label, (float)v);
            // Compares the two frames: 1 now and 0 before is a press, 0 now and 1 before is a
            // release, and a held key gives 0 for both.
            put(e.label + "_pressed", (v && !was) ? 1.0f : 0.0f);
            put(e.label + "_released", (was && !v) ? 1.0f : 0.0f);
        }
    }
    if (!mockAllowed) return;
    auto it = s.mocks.find(player);
    if (it == s.mocks.end()) return;
    // Mock entries read the devices directly, not the packed bytes, and come last so that they
    // override the members set above.
    for (const auto& e : it->second) {
        const char* l = e.label.c_str();
        const std::string lp = e.label + "_pressed", lr = e.label + "_released";
        if (e.code >= 1 && e.code <= 5) {
            obj->AddBool(l, IO_MouseButtonDown(e.code, 0), 7);
            obj->AddBool(lp.c_str(), IO_MouseButtonPressed(e.code, 0), 7);
            obj->AddBool(lr.c_str(), IO_MouseButtonReleased(e.code, 0), 7);
        } else if (IsGamepadButton(e.code) || IsGamepadAnalogue(e.code) || IsGamepadAxis(e.code)) {
            // Without a gamepad slot nothing is overridden.
            const CGamepad* pad = Pad();
            if (!pad) continue;
            if (IsGamepadButton(e.code)) {
                const int b = Gamepad_MapButton(0, e.code);
                obj->AddBool(l, pad->ButtonDown(b), 7);
                obj->AddBool(lp.c_str(), pad->ButtonPressed(b), 7);
                obj->AddBool(lr.c_str(), pad->ButtonReleased(b), 7);
            } else if (IsGamepadAxis(e.code)) {
                obj->AddReal(l, pad->AxisValue(Gamepad_MapAxis(0, e.code)), 7);
            } else {
                obj->AddReal(l, pad->ButtonValue(Gamepad_MapButton(0, e.code)), 7);
            }
        } else if (e.code == 40960 || e.code == 40961) {
            int rx = 0, ry = 0;
            // Maps both window coordinates together, whereas FieldValue maps each axis with the
            // other held at 0.
            GR_Window_MouseToRoom(g_InputState.windowMouseX, g_InputState.windowMouseY, &rx, &ry);
            obj->AddInt(l, e.code == 40960 ? rx : ry, 7);
        } else if (e.code == 40962) {
            obj->AddInt(l, g_InputState.windowMouseX, 7);
        } else if (e.code == 40963) {
            obj->AddInt(l, g_InputState.windowMouseY, 7);
        } else {
            obj->AddBool(l, IO_KeyDown(e.code), 7);
            obj->AddBool(lp.c_str(), IO_KeyPressed(e.code), 7);
            obj->AddBool(lr.c_str(), IO_KeyReleased(e.code), 7);
        }
    }
}

void RollbackInput_Clear() {
    RollbackInputState& s = g_RollbackInput;
    // The definition and inputSize are kept for the next game. With playerCount at 0,
    // RollbackInput_GetStruct refuses any player until RollbackInput_Resize runs again.
    s.mocks.clear();
    s.current.clear();
    s.previous.clear();
    s.playerCount = 0;
}
