// Gamepads as scripts see them: the slot array of CGamepad objects, their
// connection events, the queries with thresholds and dead zones, and the
// controller-mapping database that turns a device's raw buttons, axes and
// hats into the logical layout. The host layer (src/linux/Evdev) feeds the
// pads through Gamepad_Update. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int GAMEPAD_INPUT_COUNT = 29;

// Logical inputs by which mapping keys are looked up.
enum GamepadInput : int32_t {
    GP_A, GP_B, GP_X, GP_Y, GP_LEFTSHOULDER, GP_RIGHTSHOULDER, GP_LEFTTRIGGER, GP_RIGHTTRIGGER, GP_GUIDE,
    GP_START, GP_LEFTSTICK, GP_RIGHTSTICK, GP_DPUP, GP_DPDOWN, GP_DPLEFT, GP_DPRIGHT,
    GP_LEFTX, GP_LEFTX_POS, GP_LEFTX_NEG, GP_LEFTY, GP_LEFTY_POS, GP_LEFTY_NEG,
    GP_RIGHTX, GP_RIGHTX_POS, GP_RIGHTX_NEG, GP_RIGHTY, GP_RIGHTY_POS, GP_RIGHTY_NEG, GP_BACK,
};

struct GamepadMappingEntry {
    enum Kind : int32_t { None = 0, Axis = 1, Button = 2, Hat = 3 };
    enum Flag : int32_t { Positive = 1, Negative = 2, Inverted = 4 };
    int32_t kind = None;
    int32_t index = -1;
    int32_t hatMask = -1;
    int32_t flags = 0;
};

struct GamepadMapping {
    GamepadMapping* next = nullptr;  // next older row of the database
    std::string guid;
    std::string name;
    int32_t platform = 6;
    bool inDatabase = false;
    GamepadMappingEntry entries[GAMEPAD_INPUT_COUNT];
    std::string ToText() const;
};

const char* Gamepad_InputName(int input);

// One database row from one mapping line; null when it has no GUID and name.
GamepadMapping* GamepadMapping_Parse(const char* text);
// Adds every line of the text (length bytes) at the head of the database;
// the number of rows added.
int Gamepad_AddMappings(const char* text, size_t length);
// Adds one parsed row at the head of the database (it becomes the database's).
void Gamepad_AddMappingRow(GamepadMapping* row);
GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16]);
GamepadMapping* Gamepad_FindMappingByText(const char* guidText);
std::string Gamepad_GetHardwareMappings();
// Adds the lines of the named file, from the save area when it is there,
// else from the bundle; the number of rows added (0 without a file).
int Gamepad_AddMappingsFromFile(const char* name);
// Frees every row of the database.
void Gamepad_ClearMappings();
float getMappedPadValueForMappingInput(const GamepadMapping* mapping, int input, const float* axes, int axisCount,
                                       const float* buttons, int buttonCount, const int32_t* hats, int hatCount);
void Gamepad_MarkMappedAxes(const GamepadMapping* mapping, uint8_t* used, int length);
void Gamepad_MarkMappedButtons(const GamepadMapping* mapping, uint8_t* used, int length);
// The built-in mapping text.
const char* Gamepad_BuiltinMappingText();
// The number of mapping rows in it.
int Gamepad_BuiltinMappingRows();

class CGamepad {
public:
    CGamepad(int buttons, int axes);
    ~CGamepad();
    CGamepad(const CGamepad&) = delete;
    CGamepad& operator=(const CGamepad&) = delete;

    void Reset();
    void SetConnected(bool connected);
    bool IsConnected() const { return m_connected; }
    void SetGUID(const uint8_t guid[16]);
    void SetDescription(const char* text);
    const char* Description() const { return m_description.c_str(); }
    void SetCounts(int buttons, int axes);
    void SetCountsWithHats(int buttons, int axes, int hats);
    // Each array only when given; hats always.
    void Update(const float* buttons, const float* axes, const int32_t* hats);

    int ButtonCount() const { return m_connected ? (int)m_buttons.size() : 0; }
    int AxisCount() const { return m_connected ? (int)m_axes.size() : 0; }
    int HatCount() const { return m_connected ? (int)m_hats.size() : 0; }
    bool ButtonDown(int code) const;
    bool ButtonPressed(int code) const;
    bool ButtonReleased(int code) const;
    float ButtonValue(int code) const;
    float AxisValue(int code) const;
    int32_t HatValue(int hat) const;

    const char* GetGUID() const { return m_guid.empty() ? nullptr : m_guid.c_str(); }
    const GamepadMapping* Mapping() const { return m_mapping; }
    bool GetMappingText(std::string* out) const;
    void RemoveMapping();
    void TestMapping(const char* text);
    void SetVibration(float left, float right);
    void SetColour(uint32_t) {}

    float m_buttonThreshold = 0.5f;
    float m_axisDeadZone = 0.0f;
    float m_vibrationLeft = 0.0f, m_vibrationRight = 0.0f;

private:
    // The button code's value now or before (axis codes read a half axis).
    float ButtonRead(int code, bool previous) const;
    void DropMapping();

    bool m_connected = false;
    std::vector<float> m_buttons, m_buttonsPrev;
    std::vector<float> m_axes, m_axesPrev;
    std::vector<int32_t> m_hats, m_hatsPrev;
    GamepadMapping* m_mapping = nullptr;
    std::string m_guid;
    std::string m_description;
};

// The slot array.
extern int32_t g_GamepadCount;
extern CGamepad** g_Gamepads;
void Gamepad_SetCount(int n);
CGamepad* Gamepad_Get(int slot);  // null outside the slots
void Gamepad_AnnounceConnected();

// Start-up of the "Gamepad" family: the database from the built-in text,
// "gamecontrollerdb.txt" and SDL_GAMECONTROLLERCONFIG, then the host layer.
void Gamepad_StartUp();
void Gamepad_Init();
void Gamepad_Update();
void Gamepad_Shutdown();
bool Gamepad_IsSupported();
void Gamepad_EnsureInitialised();
int Gamepad_MapButton(int pad, int constant);
int Gamepad_MapAxis(int pad, int constant);

void Gamepad_ProvideBuiltins();

// Maps for asynchronous events and gesture data, made by the data structures
// (DS_InstallInputMapServices fills the table at start-up; tests may put
// their own in).
struct InputMapServices {
    // A new map of count keys with real values (or texts where given).
    int32_t (*createMap)(int32_t count, const char* const* keys, const double* reals, const char* const* texts);
    bool (*addReal)(int32_t map, const char* key, double value);
    void (*destroyMap)(int32_t map);
    int32_t (*postAsync)(int32_t map, int32_t subtype);
};
extern InputMapServices g_InputMapServices;
// Fills g_InputMapServices with the data structures' map routines.
void DS_InstallInputMapServices();
