// The pad objects, their slots and connection events, the mapping database,
// and the glue that turns the event devices' raw values into each pad's
// logical layout once per frame.
#include "input/Gamepad.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "input/IO_Main.h"
#include "linux/Evdev.h"
#include "linux/Support_FileM.h"
#include "game/Run_Main.h"

// Empty until DS_InstallInputMapServices fills it; PostPadEvent posts nothing before that.
InputMapServices g_InputMapServices = {};
int32_t g_GamepadCount = 0;
// Slots may be null. A frame's values reach a pad through Gamepad_Update, the event devices and
// HostDeliver, which applies the pad's mapping before CGamepad::Update stores them. The
// script-side reads then work on those stored values, not on the device.
CGamepad** g_Gamepads = nullptr;

namespace {

// Rows in this list belong to it. Pads point at them without owning them, so the list may only be
// cleared when no pad will touch its mapping again.
GamepadMapping* s_database = nullptr;  // newest first
bool s_started = false;
// The built-in rows are parsed when the database is first read, not at
// start-up: a program that never meets a pad never pays for them. Until then
// they belong below every row added since start-up.
bool s_builtinPending = false;

// Indexed by the GP_ constants, so the order must match them. CandidateList also relies on each
// whole axis being followed by its positive and then its negative half.
const char* const kInputNames[GAMEPAD_INPUT_COUNT] = {
    "a", "b", "x", "y", "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger", "guide", "start",
    "leftstick", "rightstick", "dpup", "dpdown", "dpleft", "dpright", "leftx", "+leftx", "-leftx", "lefty",
    "+lefty", "-lefty", "rightx", "+rightx", "-rightx", "righty", "+righty", "-righty", "back",
};

// Numbers read as the C library's decimal conversion does, kept in int range.
int32_t ReadInt(const char* s) {
    errno = 0;
    const long v = std::strtol(s, nullptr, 10);
    // Out-of-range numbers stick at the limits, so 99999999999 gives 2147483647. Text without a
    // leading number gives 0.
    return (int32_t)std::clamp<long>(v, INT32_MIN, INT32_MAX);
}

int32_t PlatformCode(const char* value) {
    if (!strcasecmp(value, "windows")) return 0;
    if (!strcasecmp(value, "mac os x")) return 1;
    if (!strcasecmp(value, "linux")) return 6;
    if (!strcasecmp(value, "android")) return 4;
    // An unknown platform gets the same code as Windows, so Gamepad_FindMappingByText, which
    // accepts only code 6, passes it over.
    return 0;
}

const char* PlatformName(int32_t code) {
    switch (code) {
        case 1: return "Mac OS X";
        case 4: return "android";
        case 6: return "linux";
        default: return "Windows";
    }
}

// Parses one value ("b3", "-a1", "a3~", "h0.4") into e; false for an
// unknown letter.
bool ParseValue(const char* value, GamepadMappingEntry* e) {
    // Built in a local and copied at the end, so a value that cannot be parsed leaves the caller's
    // entry as it was.
    GamepadMappingEntry out;
    const char* p = value;
    if (*p == '+') {
        out.flags = GamepadMappingEntry::Positive;
        p++;
    } else if (*p == '-') {
        out.flags = GamepadMappingEntry::Negative;
        p++;
    }
    const size_t rest = std::strlen(p);
    switch (*p) {
        case 'h':
            out.kind = GamepadMappingEntry::Hat;
            out.index = ReadInt(p + 1);
            // The mask is read from a fixed place, the fourth character: "h0.4" gives index 0 and
            // mask 4. A value too short to have one gets mask 0, which matches no hat position.
            out.hatMask = rest > 2 ? ReadInt(p + 2 + 1) : 0;
            break;
        case 'b':
            out.kind = GamepadMappingEntry::Button;
            out.index = ReadInt(p + 1);
            break;
        case 'a':
            out.kind = GamepadMappingEntry::Axis;
            out.index = ReadInt(p + 1);
            if (rest > 2 && p[2] == '~') out.flags |= GamepadMappingEntry::Inverted;
            break;
        default:
            g_pConsole->Output("Unable to parse gamepad mapping value - %s", value);
            return false;
    }
    *e = out;
    return true;
}

int CandidateList(int input, int out[3]) {
    switch (input) {
        case GP_LEFTX: case GP_LEFTY: case GP_RIGHTX: case GP_RIGHTY:
            // A stick axis may be mapped as two halves, so these are tried before the whole axis.
            // For GP_LEFTX the order is "+leftx", "-leftx", "leftx".
            out[0] = input + 1;
            out[1] = input + 2;
            out[2] = input;
            return 3;
        default:
            out[0] = input;
            return 1;
    }
}

bool IsWholeAxis(int input) {
    return input == GP_LEFTX || input == GP_LEFTY || input == GP_RIGHTX || input == GP_RIGHTY;
}
bool IsNegativeHalf(int input) {
    return input == GP_LEFTX_NEG || input == GP_LEFTY_NEG || input == GP_RIGHTX_NEG || input == GP_RIGHTY_NEG;
}

void PostPadEvent(const char* type, int slot) {
    if (!g_InputMapServices.createMap || !g_InputMapServices.postAsync) return;
    const char* keys[2] = {"event_type", "pad_index"};
    // Each pair uses its text when there is one and its number otherwise: the type goes in as
    // text, the slot as a number.
    const double reals[2] = {0, (double)slot};
    const char* texts[2] = {type, nullptr};
    const int32_t map = g_InputMapServices.createMap(2, keys, reals, texts);
    // A negative handle means no map was made, and then there is nothing to post.
    if (map >= 0) g_InputMapServices.postAsync(map, 75);
}

int SlotOf(const CGamepad* pad) {
    for (int i = 0; i < g_GamepadCount; i++)
        if (g_Gamepads[i] == pad) return i;
    return -1;
}

void FreeMapping(GamepadMapping* m) {
    // Rows made by TestMapping belong to their pad and are deleted here. Database rows may be
    // shared by several pads and are left to Gamepad_ClearMappings.
    if (m && !m->inDatabase) delete m;
}

}  // namespace

// ---- mappings --------------------------------------------------------------

const char* Gamepad_InputName(int input) {
    return input >= 0 && input < GAMEPAD_INPUT_COUNT ? kInputNames[input] : "";
}

// Fields come out in the order of kInputNames, whatever order the row was read in, and inputs
// without a mapping are left out. A button 3 on "a" is written as "a:b3,".
std::string GamepadMapping::ToText() const {
    std::string s = guid + "," + name + ",platform:" + PlatformName(platform) + ",";
    for (int i = 0; i < GAMEPAD_INPUT_COUNT; i++) {
        const GamepadMappingEntry& e = entries[i];
        if (e.kind == GamepadMappingEntry::None) continue;
        s += kInputNames[i];
        s += ':';
        const bool hat = e.kind != GamepadMappingEntry::Axis && e.kind != GamepadMappingEntry::Button;
        s += e.kind == GamepadMappingEntry::Axis ? 'a' : hat ? 'h' : 'b';
        s += std::to_string(e.index);
        if (hat) {
            s += '.';
            s += std::to_string(e.hatMask);
        }
        s += ',';
    }
    return s;
}

// Needs at least two commas, one after the guid and one after the name; otherwise the result is
// null. The caller owns the new row until it hands it to Gamepad_AddMappingRow or to a pad.
GamepadMapping* GamepadMapping_Parse(const char* text) {
    if (!text) return nullptr;
    std::string copy(text);
    const size_t c1 = copy.find(',');
    if (c1 == std::string::npos) return nullptr;
    const size_t c2 = copy.find(',', c1 + 1);
    if (c2 == std::string::npos) return nullptr;
    auto* row = new GamepadMapping;
    row->guid = copy.substr(0, c1);
    row->name = copy.substr(c1 + 1, c2 - c1 - 1);
    size_t pos = c2 + 1;
    while (pos < copy.size()) {
        size_t end = copy.find(',', pos);
        // The last field may end with the text instead of a comma. With a trailing comma, pos
        // reaches the size and the loop ends without an empty field.
        if (end == std::string::npos) end = copy.size();
        std::string field = copy.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = field.find(':');
        // A field without a colon ends the row; the fields read before it are kept.
        if (colon == std::string::npos) break;
        const std::string key = field.substr(0, colon), value = field.substr(colon + 1);
        if (!strcasecmp(key.c_str(), "platform")) {
            row->platform = PlatformCode(value.c_str());
            continue;
        }
        if (value.empty()) continue;
        for (int i = 0; i < GAMEPAD_INPUT_COUNT; i++)
            if (!strcasecmp(key.c_str(), kInputNames[i])) {
                // A name given twice keeps its last readable value. Unknown names match nothing
                // and are skipped.
                ParseValue(value.c_str(), &row->entries[i]);
                break;
            }
    }
    return row;
}

// Takes ownership of the row. Putting it at the front makes it win over earlier rows with the same
// guid, since lookups stop at the first match.
void Gamepad_AddMappingRow(GamepadMapping* row) {
    if (!row) return;
    row->inDatabase = true;
    row->next = s_database;
    s_database = row;
}

// The text needs no terminator, as length alone bounds the scan. Runs of line ends count as one,
// so blank lines and CR LF pairs cost nothing. Empty lines, "#" lines and unreadable rows are not
// counted in the result.
int Gamepad_AddMappings(const char* text, size_t length) {
    if (!text) return 0;
    int added = 0;
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\r' && text[end] != '\n') end++;
        // A zero byte ends the line's text, as it would a C string.
        const char* nul = static_cast<const char*>(std::memchr(text + pos, 0, end - pos));
        std::string line(text + pos, nul ? (size_t)(nul - (text + pos)) : end - pos);
        while (end < length && (text[end] == '\r' || text[end] == '\n')) end++;
        pos = end;
        if (line.empty() || line[0] == '#') continue;
        GamepadMapping* row = GamepadMapping_Parse(line.c_str());
        if (!row) {
            g_pConsole->Output("Unable to parse mapping string - %s\n", line.c_str());
            continue;
        }
        Gamepad_AddMappingRow(row);
        added++;
    }
    return added;
}

static void ParsePendingBuiltinRows() {
    if (!s_builtinPending) return;
    // Cleared first, so the built-in text is parsed once however many lookups follow.
    s_builtinPending = false;
    GamepadMapping* added = s_database;
    // The rows added so far are set aside while the built-in ones are parsed into an empty list,
    // then put back in front. With C, B added and built-in rows 2, 1 the list becomes C, B, 2, 1,
    // so an added row still beats a built-in one with the same guid.
    s_database = nullptr;
    const char* builtin = Gamepad_BuiltinMappingText();
    Gamepad_AddMappings(builtin, std::strlen(builtin));
    if (!added) return;
    GamepadMapping* oldest = added;
    while (oldest->next) oldest = oldest->next;
    oldest->next = s_database;
    s_database = added;
}

GamepadMapping* Gamepad_FindMappingByText(const char* guidText) {
    ParsePendingBuiltinRows();
    // Only Linux rows count, and the newest match wins. The returned row still belongs to the
    // database.
    for (GamepadMapping* m = s_database; m; m = m->next)
        if (m->platform == 6 && !strcasecmp(m->guid.c_str(), guidText)) return m;
    return nullptr;
}

static void GuidText(const uint8_t guid[16], char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High four bits first, so byte 0x3f becomes "3f" and 16 bytes fill 32 characters plus the
        // terminator.
        out[2 * i] = kHex[guid[i] >> 4];
        out[2 * i + 1] = kHex[guid[i] & 15];
    }
    out[32] = 0;
}

GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16]) {
    char text[33];
    GuidText(guid, text);
    return Gamepad_FindMappingByText(text);
}

std::string Gamepad_GetHardwareMappings() {
    ParsePendingBuiltinRows();
    std::string s;
    for (GamepadMapping* m = s_database; m; m = m->next) s += m->ToText() + "\n";
    return s;
}

void Gamepad_ClearMappings() {
    // Otherwise the next lookup would bring the built-in rows back into a list that was meant to
    // be empty.
    s_builtinPending = false;
    while (s_database) {
        GamepadMapping* next = s_database->next;
        delete s_database;
        s_database = next;
    }
}

// The first candidate that gives a non-zero value decides; raw indices
// outside the raw arrays read as a centred axis, a released button or hat.
// A half axis ("+a1", "-a1") gives how far the axis is pushed towards its
// half, and a negative output half ("-leftx") turns that into -1..0, so a
// d-pad or stick made of halves reads pressed only while it is pressed.
float getMappedPadValueForMappingInput(const GamepadMapping* mapping, int input, const float* axes, int axisCount,
                                       const float* buttons, int buttonCount, const int32_t* hats, int hatCount) {
    if (!mapping || input < 0 || input >= GAMEPAD_INPUT_COUNT) return 0.0f;
    int candidates[3];
    const int n = CandidateList(input, candidates);
    for (int k = 0; k < n; k++) {
        const int c = candidates[k];
        const GamepadMappingEntry& e = mapping->entries[c];
        float amount = 0.0f;  // 0..1, or -1..1 for a whole axis onto a whole axis
        switch (e.kind) {
            case GamepadMappingEntry::None:
                // An unmapped candidate passes the decision to the next one, which is how "leftx"
                // is reached when neither half has an entry.
                continue;
            case GamepadMappingEntry::Axis: {
                // A whole axis used as a trigger or button goes from -1..1 to 0..1: released at -1
                // gives 0, the middle gives 0.5 and fully pressed gives 1. With "+a1" the same
                // axis at -1 and at 0 both give 0.
                const float v = (e.index >= 0 && e.index < axisCount) ? axes[e.index] : 0.0f;
                if (e.flags & GamepadMappingEntry::Positive) amount = v > 0 ? v : 0.0f;
                else if (e.flags & GamepadMappingEntry::Negative) amount = v < 0 ? -v : 0.0f;
                else if (IsWholeAxis(c)) amount = v;
                else if (IsNegativeHalf(c)) amount = v < 0 ? -v : 0.0f;
                else amount = (v + 1.0f) * 0.5f;  // a whole axis as a trigger or button: 0..1
                break;
            }
            case GamepadMappingEntry::Button:
                amount = (e.index >= 0 && e.index < buttonCount) ? buttons[e.index] : 0.0f;
                break;
            case GamepadMappingEntry::Hat:
                // A hat is a bit set, so a diagonal satisfies two directions: a hat value of 6
                // gives 1 for mask 4 and also for mask 2.
                amount = (e.index >= 0 && e.index < hatCount && (hats[e.index] & e.hatMask)) ? 1.0f : 0.0f;
                break;
            default:
                g_pConsole->Output("Unhandled pEntry->type (%d) in getMappedPadValueForMappingInput()\n", e.kind);
                continue;
        }
        // "-leftx:+a1" with axis 1 at 0.5 gives an amount of 0.5, returned as -0.5.
        const float value = IsNegativeHalf(c) ? -amount : amount;
        // Zero does not decide. With a stick made of two buttons, a released "+leftx" leaves the
        // result to "-leftx".
        if (value != 0.0f) return value;
    }
    return 0.0f;
}

static void MarkKind(const GamepadMapping* mapping, uint8_t* used, int length, int32_t kind) {
    if (!used || length <= 0) return;
    // Cleared even without a mapping, so every raw index then counts as unused.
    std::memset(used, 0, (size_t)length);
    if (!mapping) return;
    // Several inputs may name the same raw index; it is marked once. Indices outside the array are
    // ignored.
    for (const GamepadMappingEntry& e : mapping->entries)
        if (e.kind == kind && e.index >= 0 && e.index < length) used[e.index] = 1;
}

void Gamepad_MarkMappedAxes(const GamepadMapping* mapping, uint8_t* used, int length) {
    MarkKind(mapping, used, length, GamepadMappingEntry::Axis);
}
void Gamepad_MarkMappedButtons(const GamepadMapping* mapping, uint8_t* used, int length) {
    MarkKind(mapping, used, length, GamepadMappingEntry::Button);
}

// ---- the pad ---------------------------------------------------------------

CGamepad::CGamepad(int buttons, int axes)
    : m_buttons((size_t)std::max(buttons, 0), 0.0f), m_buttonsPrev(m_buttons.size(), 0.0f),
      m_axes((size_t)std::max(axes, 0), 0.0f), m_axesPrev(m_axes.size(), 0.0f) {}

CGamepad::~CGamepad() { FreeMapping(m_mapping); }

// The previous frame is cleared along with the current one, so a button held when the pad goes
// away does not show up as released.
void CGamepad::Reset() {
    std::fill(m_buttons.begin(), m_buttons.end(), 0.0f);
    std::fill(m_buttonsPrev.begin(), m_buttonsPrev.end(), 0.0f);
    std::fill(m_axes.begin(), m_axes.end(), 0.0f);
    std::fill(m_axesPrev.begin(), m_axesPrev.end(), 0.0f);
    std::fill(m_hats.begin(), m_hats.end(), 0);
    std::fill(m_hatsPrev.begin(), m_hatsPrev.end(), 0);
}

void CGamepad::SetConnected(bool connected) {
    const bool changed = connected != m_connected;
    m_connected = connected;
    // Only a change posts an event, so repeated calls with the same state are silent. SlotOf gives
    // -1 for a pad that is not in the slot array.
    if (changed) PostPadEvent(connected ? "gamepad discovered" : "gamepad lost", SlotOf(this));
    if (!connected) Reset();
}

void CGamepad::DropMapping() {
    FreeMapping(m_mapping);
    m_mapping = nullptr;
}

void CGamepad::SetGUID(const uint8_t guid[16]) {
    // Must come before the new lookup result is stored, as a mapping set by TestMapping would
    // otherwise lose its only owner.
    DropMapping();
    char text[33];
    GuidText(guid, text);
    m_guid = text;
    m_mapping = Gamepad_FindMappingByText(text);
    if (!m_mapping) g_pConsole->Output("No gamepad mapping found for GUID %s\n", text);
}

void CGamepad::SetDescription(const char* text) {
    if (!text) text = "";
    // At most 511 bytes are kept.
    std::string t(text, strnlen(text, 511));
    if (t != m_description) m_description = t;
}

void CGamepad::SetCounts(int buttons, int axes) {
    buttons = std::max(buttons, 0);
    axes = std::max(axes, 0);
    // Resizing keeps the values that still fit and zeroes new ones. Current and previous arrays
    // always get the same length, so an index valid for one is valid for the other.
    m_buttons.resize((size_t)buttons, 0.0f);
    m_buttonsPrev.resize((size_t)buttons, 0.0f);
    m_axes.resize((size_t)axes, 0.0f);
    m_axesPrev.resize((size_t)axes, 0.0f);
}

void CGamepad::SetCountsWithHats(int buttons, int axes, int hats) {
    SetCounts(buttons, axes);
    hats = std::max(hats, 0);
    m_hats.resize((size_t)hats, 0);
    m_hatsPrev.resize((size_t)hats, 0);
}

// Each array passed must hold at least as many values as the last count set for it. A null array
// leaves the current values alone, and the previous frame catches up with them.
void CGamepad::Update(const float* buttons, const float* axes, const int32_t* hats) {
    // Saved before the new values arrive; the pressed and released tests compare these two frames.
    m_buttonsPrev = m_buttons;
    m_axesPrev = m_axes;
    m_hatsPrev = m_hats;
    if (buttons) std::copy(buttons, buttons + m_buttons.size(), m_buttons.begin());
    if (axes) std::copy(axes, axes + m_axes.size(), m_axes.begin());
    if (hats) std::copy(hats, hats + m_hats.size(), m_hats.begin());
}

float CGamepad::ButtonRead(int code, bool previous) const {
    if (code < 0) return 0.0f;
    // Bit 0x1000 makes the code an axis read as a button, and 0x2000 picks its negative half.
    // 0x3001 is the negative half of axis 1: at -0.8 with a dead zone of 0.2 it gives 0.8. The
    // value is not rescaled past the dead zone, unlike in AxisValue.
    if (code & 0x1000) {
        const bool negative = code & 0x2000;
        const int axis = code & ~(0x1000 | 0x2000 | 0x4000);
        const std::vector<float>& a = previous ? m_axesPrev : m_axes;
        if (axis < 0 || axis >= (int)a.size()) return 0.0f;
        const float v = a[(size_t)axis];
        if (negative) return v < -m_axisDeadZone ? std::fabs(v) : 0.0f;
        return v > m_axisDeadZone ? v : 0.0f;
    }
    const std::vector<float>& b = previous ? m_buttonsPrev : m_buttons;
    return code < (int)b.size() ? b[(size_t)code] : 0.0f;
}

bool CGamepad::ButtonDown(int code) const {
    if (code < 0) return false;
    // Needed although ButtonRead returns 0 for a missing button: with a threshold of 0, that 0
    // would count as down.
    if (!(code & 0x1000) && code >= (int)m_buttons.size()) return false;
    return ButtonRead(code, false) >= m_buttonThreshold;
}
bool CGamepad::ButtonPressed(int code) const {
    if (code < 0) return false;
    if (!(code & 0x1000) && code >= (int)m_buttons.size()) return false;
    // True for the one frame in which the value crosses the threshold upwards; a button held over
    // both frames is not pressed.
    return ButtonRead(code, false) >= m_buttonThreshold && ButtonRead(code, true) < m_buttonThreshold;
}
bool CGamepad::ButtonReleased(int code) const {
    if (code < 0) return false;
    if (!(code & 0x1000) && code >= (int)m_buttons.size()) return false;
    return ButtonRead(code, false) < m_buttonThreshold && ButtonRead(code, true) >= m_buttonThreshold;
}
float CGamepad::ButtonValue(int code) const { return ButtonRead(code, false); }

float CGamepad::AxisValue(int code) const {
    if (code < 0) return 0.0f;
    // The mirror of ButtonRead: bit 0x1000 reads a button as an axis, with neither dead zone nor
    // inversion applied.
    if (code & 0x1000) {
        const int b = code & ~0x1000;
        return b < (int)m_buttons.size() ? m_buttons[(size_t)b] : 0.0f;
    }
    const bool inverted = code & 0x8000;
    const int index = code & ~0x8000;
    if (index >= (int)m_axes.size()) return 0.0f;
    const float v = m_axes[(size_t)index];
    // The range outside the dead zone is stretched so that it starts at 0 instead of jumping: with
    // 0.2, a value of 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, and 1 stays 1. A dead zone of 1 or more
    // gives the sign alone, which avoids dividing by zero.
    const float d = m_axisDeadZone;
    float r;
    if (d <= 0) r = v;
    else if (std::fabs(v) < d) r = 0.0f;
    else if (d >= 1) r = v >= 0 ? 1.0f : -1.0f;
    else r = (v >= 0 ? 1.0f : -1.0f) * (std::fabs(v) - d) / (1.0f - d);
    return inverted ? -r : r;
}

int32_t CGamepad::HatValue(int hat) const {
    return hat >= 0 && hat < (int)m_hats.size() ? m_hats[(size_t)hat] : 0;
}

bool CGamepad::GetMappingText(std::string* out) const {
    // The output is untouched when there is no mapping.
    if (!m_mapping) return false;
    *out = m_mapping->ToText();
    return true;
}

void CGamepad::RemoveMapping() { DropMapping(); }

void CGamepad::TestMapping(const char* text) {
    DropMapping();
    // This row stays out of the database and belongs to the pad. Text that cannot be parsed leaves
    // the pad without a mapping, and HostDeliver then passes its raw layout through. The next
    // SetGUID replaces it.
    m_mapping = GamepadMapping_Parse(text);
}

void CGamepad::SetVibration(float left, float right) {
    // NaN needs its own test, because clamp's comparisons are false for it and would let it
    // through.
    auto clamp01 = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
    m_vibrationLeft = clamp01(left);
    m_vibrationRight = clamp01(right);
}

// ---- slots -----------------------------------------------------------------

// Start-up lines: they go where the family texts go, shown with -debugoutput.
void Gamepad_SetCount(int n) {
    g_pStartupConsole->Output("Attempting to set gamepadcount to %d\n", n);
    n = std::max(n, 0);
    if (n == g_GamepadCount) return;
    // The trailing parentheses set new slots to null. Pads beyond a smaller count are not deleted
    // here, which is why Gamepad_Shutdown deletes them before setting the count to 0.
    auto** slots = n ? new CGamepad*[(size_t)n]() : nullptr;
    for (int i = 0; i < std::min(n, g_GamepadCount); i++) slots[i] = g_Gamepads[i];
    delete[] g_Gamepads;
    g_Gamepads = slots;
    g_GamepadCount = n;
}

CGamepad* Gamepad_Get(int slot) { return slot >= 0 && slot < g_GamepadCount ? g_Gamepads[slot] : nullptr; }

// Installed as the restart hook: the pads stay connected over a restart, so SetConnected sees no
// change and would post nothing.
void Gamepad_AnnounceConnected() {
    for (int i = 0; i < g_GamepadCount; i++)
        if (g_Gamepads[i] && g_Gamepads[i]->IsConnected()) PostPadEvent("gamepad discovered", i);
}

bool Gamepad_IsSupported() { return true; }
void Gamepad_EnsureInitialised() {}

int Gamepad_MapButton(int, int constant) {
    // 32769 becomes button 0 and 32784 button 15. Other values pass through, so raw indices and
    // the flag codes of ButtonRead keep working.
    return constant >= 32769 && constant <= 32784 ? constant - 32769 : constant;
}
int Gamepad_MapAxis(int, int constant) {
    // 32785 becomes axis 0 and 32788 axis 3; anything else passes through.
    return constant >= 32785 && constant <= 32788 ? constant - 32785 : constant;
}

// ---- the host glue ---------------------------------------------------------

namespace {

// The position in this table is the button index a mapped pad reports: GP_A is 0, GP_DPRIGHT 15
// and GP_BACK 16. Changing the order changes what scripts read.
constexpr int kMappedButtonInputs[17] = {GP_A, GP_B, GP_X, GP_Y, GP_LEFTSHOULDER, GP_RIGHTSHOULDER,
                                          GP_LEFTTRIGGER, GP_RIGHTTRIGGER, GP_GUIDE, GP_START, GP_LEFTSTICK,
                                          GP_RIGHTSTICK, GP_DPUP, GP_DPDOWN, GP_DPLEFT, GP_DPRIGHT, GP_BACK};
constexpr int kMappedAxisInputs[4] = {GP_LEFTX, GP_LEFTY, GP_RIGHTX, GP_RIGHTY};

bool HostFindMapping(const uint8_t guid[16], std::string* name) {
    GamepadMapping* m = Gamepad_FindMapping(guid);
    if (!m) return false;
    *name = m->name;
    return true;
}

void HostProbed(int slot, const EvdevDevice& d, const char* description) {
    CGamepad* pad = Gamepad_Get(slot);
    if (!pad) return;
    // These are the raw counts; the first HostDeliver replaces them with those of the logical
    // layout.
    pad->SetCountsWithHats(d.buttonCount, d.axisCount, d.hatCount);
    pad->SetDescription(description);
    pad->SetConnected(false);
}

void HostLost(int slot) {
    if (CGamepad* pad = Gamepad_Get(slot)) pad->SetConnected(false);
}

bool HostIsConnected(int slot) {
    CGamepad* pad = Gamepad_Get(slot);
    return pad && pad->IsConnected();
}

void HostConnect(int slot, const EvdevDevice& d) {
    CGamepad* pad = Gamepad_Get(slot);
    if (!pad) return;
    // Mapping and description are set before the pad is marked connected, so they are in place
    // when the event is posted.
    pad->SetGUID(d.guid);
    if (pad->Mapping()) pad->SetDescription(pad->Mapping()->name.c_str());
    pad->SetConnected(true);
}

// Per-frame scratch, reused so a frame allocates nothing.
struct Scratch {
    float rawButtons[EVDEV_KEY_CODES];
    // Room for the worst case, in which all mapped inputs are present and no raw button is used by
    // the mapping. The axes are sized the same way.
    float buttons[17 + EVDEV_KEY_CODES];
    float axes[4 + EVDEV_ABS_CODES];
    uint8_t usedButtons[EVDEV_KEY_CODES];
    uint8_t usedAxes[EVDEV_ABS_CODES];
};
Scratch s_scratch;

void HostDeliver(int slot, const EvdevDevice& d) {
    CGamepad* pad = Gamepad_Get(slot);
    if (!pad) return;
    Scratch& s = s_scratch;
    const int nb = std::min(d.buttonCount, EVDEV_KEY_CODES), na = std::min(d.axisCount, EVDEV_ABS_CODES);
    for (int i = 0; i < nb; i++) s.rawButtons[i] = d.buttons[i] ? 1.0f : 0.0f;
    const GamepadMapping* m = pad->Mapping();
    if (m) {
        int buttons = 0, axes = 0;
        for (int input : kMappedButtonInputs)
            s.buttons[buttons++] =
                getMappedPadValueForMappingInput(m, input, d.axes, na, s.rawButtons, nb, d.hats, d.hatCount);
        // Raw buttons the mapping does not use follow the 17 logical ones, so they stay reachable.
        // With 12 raw buttons of which 10 are mapped, the pad has 19, and the two left over are 17
        // and 18. Axes follow the same scheme after the first 4.
        Gamepad_MarkMappedButtons(m, s.usedButtons, nb);
        for (int i = 0; i < nb; i++)
            if (!s.usedButtons[i]) s.buttons[buttons++] = s.rawButtons[i];
        for (int input : kMappedAxisInputs)
            s.axes[axes++] = getMappedPadValueForMappingInput(m, input, d.axes, na, s.rawButtons, nb, d.hats, d.hatCount);
        Gamepad_MarkMappedAxes(m, s.usedAxes, na);
        for (int i = 0; i < na; i++)
            if (!s.usedAxes[i]) s.axes[axes++] = d.axes[i];
        pad->SetCountsWithHats(buttons, axes, d.hatCount);
    } else {
        std::memcpy(s.buttons, s.rawButtons, sizeof(float) * (size_t)nb);
        // Without a mapping, axes are delivered as 0..1: a raw -1 gives 0 and a raw 0 gives 0.5.
        for (int i = 0; i < na; i++) s.axes[i] = (d.axes[i] + 1.0f) * 0.5f;
        pad->SetCountsWithHats(nb, na, d.hatCount);
    }
    // The counts have to be set before this call, since Update copies as many values as the pad's
    // arrays hold.
    pad->Update(s.buttons, s.axes, d.hats);
}

void ReadMappingFile(const char* name, int* added) {
    int size = 0;
    // A file in the save area wins over one in the bundle, which is tried when the first is absent
    // or could not be read. If neither gives bytes, added keeps its value.
    uint8_t* bytes = LoadSave_SaveFileExists(name) ? LoadSave_ReadSaveFile(name, &size) : nullptr;
    if (!bytes && LoadSave_BundleFileExists(name)) bytes = LoadSave_ReadBundleFile(name, &size);
    if (!bytes) return;
    const int n = Gamepad_AddMappings(reinterpret_cast<const char*>(bytes), (size_t)std::max(size, 0));
    if (added) *added = n;
    KN_FREE(bytes);
}

}  // namespace

int Gamepad_AddMappingsFromFile(const char* name) {
    int added = 0;
    if (name) ReadMappingFile(name, &added);
    return added;
}

void Gamepad_Init() {
    g_pStartupConsole->Output("GAMEPAD: Initialising Ubuntu support\n");
    Gamepad_SetCount(EVDEV_SLOTS);
    // The pads exist before the hooks are handed over, so a hook called for any of these slots
    // finds its pad. The 16 and 4 last only until a device is probed.
    for (int i = 0; i < EVDEV_SLOTS; i++) g_Gamepads[i] = new CGamepad(16, 4);
    EvdevPadHooks hooks;
    hooks.findMapping = HostFindMapping;
    hooks.probed = HostProbed;
    hooks.lost = HostLost;
    hooks.isConnected = HostIsConnected;
    hooks.connect = HostConnect;
    hooks.deliver = HostDeliver;
    Evdev_Init(hooks);
    g_IOGamepadUpdateHook = Gamepad_Update;
    g_GameRestartHook = Gamepad_AnnounceConnected;
}

void Gamepad_Update() {
    // The hook may call this at any time; outside start-up and shutdown it does nothing.
    if (s_started) Evdev_Update();
}

void Gamepad_Shutdown() {
    if (!s_started) return;
    s_started = false;
    Evdev_Shutdown();
    // A hook is cleared only while it is still this one, so a handler installed later by someone
    // else survives.
    if (g_IOGamepadUpdateHook == Gamepad_Update) g_IOGamepadUpdateHook = nullptr;
    if (g_GameRestartHook == Gamepad_AnnounceConnected) g_GameRestartHook = nullptr;
    // Pads go before the database: a pad's destructor looks at its mapping to see who owns it, and
    // that row must still exist.
    for (int i = 0; i < g_GamepadCount; i++) {
        delete g_Gamepads[i];
        g_Gamepads[i] = nullptr;
    }
    Gamepad_SetCount(0);
    Gamepad_ClearMappings();
}

void Gamepad_StartUp() {
    // A new pass (restart) or a rebuilt builtin table starts afresh.
    Gamepad_Shutdown();
    // Gamepad_Shutdown returns early when nothing was started, so rows added before the first
    // start are cleared here.
    Gamepad_ClearMappings();
    // Set after the clear, which resets it. Rows are then added from weakest to strongest:
    // built-in, file, environment variable. The last one added is found first.
    s_builtinPending = true;
    ReadMappingFile("gamecontrollerdb.txt", nullptr);
    if (const char* env = std::getenv("SDL_GAMECONTROLLERCONFIG")) {
        if (GamepadMapping* row = GamepadMapping_Parse(env)) Gamepad_AddMappingRow(row);
    }
    // Set before Gamepad_Init, so updates are let through as soon as its hook is installed.
    s_started = true;
    Gamepad_Init();
}
