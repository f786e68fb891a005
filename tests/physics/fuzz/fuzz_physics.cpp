// libFuzzer target of the rigid-body builtins as a game calls them: the
// input is a program of operations on two rooms that may own worlds and a
// handful of instances. Each operation calls one physics builtin (or sets a
// phy_ variable) with arguments drawn from the input: numbers of every kind
// (NaN, infinities, negatives, huge and tiny values), handles of fixtures,
// joints and instances made earlier, deleted ones and ones that never were;
// or steps the current world, makes or frees an instance, moves an instance,
// switches rooms or destroys a world. A refused argument is a script error;
// nothing may stop the process (the library stops it on a failed check of
// its own), read outside memory or leak.
//
// Layout: one byte chooses the operation (a call of kCalls by index, then the
// extra operations of Extra); a call reads its arguments, then a byte each
// for self and other among the live instances and one that decides whether a
// raised error is thrown. An argument is a kind byte and its payload (see
// Argument): a fixture, joint or bound-fixture handle by index, an instance
// id (live, freed, self or other), an entry of kSpecial, a small integer, a
// small integer times 8, eight bytes of a double or a flag.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

namespace {

// The builtins a program may call, in a fixed order so that seeds keep their
// meaning. Drawing and particle-group filling are left out: the first needs
// a display, the second may fill any area with particles.
const char* const kCalls[] = {
    "physics_world_create", "physics_world_gravity", "physics_world_update_speed",
    "physics_world_update_iterations", "physics_pause_enable", "physics_fixture_create",
    "physics_fixture_set_kinematic", "physics_fixture_set_awake", "physics_fixture_set_density",
    "physics_fixture_set_restitution", "physics_fixture_set_friction", "physics_fixture_set_collision_group",
    "physics_fixture_set_sensor", "physics_fixture_set_linear_damping", "physics_fixture_set_angular_damping",
    "physics_fixture_set_circle_shape", "physics_fixture_set_box_shape", "physics_fixture_set_edge_shape",
    "physics_fixture_set_polygon_shape", "physics_fixture_set_chain_shape", "physics_fixture_add_point",
    "physics_fixture_bind", "physics_fixture_bind_ext", "physics_fixture_delete",
    "physics_apply_force", "physics_apply_impulse", "physics_apply_angular_impulse",
    "physics_apply_local_force", "physics_apply_local_impulse", "physics_apply_torque",
    "physics_mass_properties", "physics_test_overlap", "physics_remove_fixture",
    "physics_get_friction", "physics_get_density", "physics_get_restitution",
    "physics_set_friction", "physics_set_density", "physics_set_restitution",
    "physics_joint_distance_create", "physics_joint_rope_create", "physics_joint_revolute_create",
    "physics_joint_prismatic_create", "physics_joint_pulley_create", "physics_joint_wheel_create",
    "physics_joint_gear_create", "physics_joint_weld_create", "physics_joint_friction_create",
    "physics_joint_enable_motor", "physics_joint_get_value", "physics_joint_set_value",
    "physics_joint_delete", "physics_particle_create", "physics_particle_delete",
    "physics_particle_count", "physics_particle_set_radius", "physics_particle_set_density",
    "physics_particle_set_damping", "physics_particle_set_gravity_scale", "physics_particle_set_flags",
};
constexpr int kCallCount = int(sizeof kCalls / sizeof kCalls[0]);
const char* const kVariables[] = {
    "phy_rotation",          "phy_position_x",        "phy_position_y",     "phy_angular_velocity",
    "phy_linear_velocity_x", "phy_linear_velocity_y", "phy_speed_x",        "phy_speed_y",
    "phy_angular_damping",   "phy_linear_damping",    "phy_bullet",         "phy_fixed_rotation",
    "phy_active",            "phy_mass",              "phy_inertia",        "phy_com_x",
    "phy_speed",             "phy_collision_points",  "phy_collision_x",    "phy_col_normal_x",
};
constexpr int kVariableCount = int(sizeof kVariables / sizeof kVariables[0]);
// Operations past the calls.
enum Extra { kStep, kNewInstance, kFreeInstance, kMarkDestroyed, kMoveInstance, kSwitchRoom, kDropWorld, kVariable, kExtraCount };

const double kSpecial[] = {
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e38, -1e38, 3.5e38, 1e300, -1e300, 1e-40, -1e-40,
    1e-300, 1e-7, 1e-3, 0.5, 1, 2, 10, 100, -1, -10, 1e6, -1e6, 1e12, 1e20, 1e30, 4294967296.0, 2147483648.0,
    -2147483649.0, 0.1, 0.005, 90, 180, 360, 45,
};

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    bool Empty() const { return n == 0; }
    double Double() {
        double d = 0;
        uint8_t b[8] = {};
        for (uint8_t& x : b) x = Byte();
        std::memcpy(&d, b, 8);
        return d;
    }
};

struct Builtin {
    BuiltinHandler fn = nullptr;
    int32_t argc = 0;
    const char* name = nullptr;
};

struct State {
    CRoom rooms[2];
    std::vector<CInstance*> live;
    std::vector<int32_t> deadIds;
    std::vector<double> fixtures, joints, bound;
    int32_t nextId = 100000;
};

Builtin g_builtins[kCallCount];
int32_t g_variables[kVariableCount];
struct Stop {};
bool g_throw = false;

void Report(const char*) {
    // The virtual machine throws a raised error out of the builtin; a game
    // whose errors are suppressed carries on past it. Both are covered.
    if (g_throw) throw Stop{};
}

int32_t Pick(Reader& r, size_t n) {
    const uint8_t b = r.Byte();
    return n ? int32_t(b % n) : 0;
}

double Argument(Reader& r, State& s) {
    const uint8_t k = r.Byte();
    switch (k % 9) {
        case 0: return s.fixtures.empty() ? 999999 : s.fixtures[size_t(Pick(r, s.fixtures.size()))];
        case 1: return s.joints.empty() ? 999999 : s.joints[size_t(Pick(r, s.joints.size()))];
        case 2: {
            const uint8_t w = r.Byte();
            if (w % 4 == 0 && !s.deadIds.empty()) return s.deadIds[size_t(Pick(r, s.deadIds.size()))];
            if (w % 4 == 1) return -1 - (w / 4) % 3;  // self, other, all
            return s.live.empty() ? 100000 : s.live[size_t(Pick(r, s.live.size()))]->i_id;
        }
        case 3: return kSpecial[r.Byte() % (sizeof kSpecial / sizeof kSpecial[0])];
        case 4: return double(int8_t(r.Byte()));
        case 5: return double(int8_t(r.Byte())) * 8;
        case 6: return r.Double();
        case 7: return r.Byte() & 1;
        default: return s.bound.empty() ? 0 : s.bound[size_t(Pick(r, s.bound.size()))];
    }
}

CInstance* NewInstance(State& s, double x, double y, double angle) {
    CRoom* room = g_CurrentRoom ? g_CurrentRoom : &s.rooms[0];
    auto* inst = new CInstance(0, 0, s.nextId++, -1, false);
    inst->i_x = x;
    inst->i_y = y;
    inst->i_imageangle = angle;
    InstanceMap_Insert(inst);
    room->activeList.Append(inst);
    s.live.push_back(inst);
    return inst;
}

void FreeInstance(State& s, size_t at) {
    CInstance* inst = s.live[at];
    s.live.erase(s.live.begin() + std::ptrdiff_t(at));
    for (CRoom& room : s.rooms)
        for (CInstance* i = room.activeList.first; i; i = i->roomNext)
            if (i == inst) {
                room.activeList.Unlink(inst);
                break;
            }
    Physics_DestroyObject(inst);
    InstanceMap_Remove(inst->i_id);
    s.deadIds.push_back(inst->i_id);
    delete inst;
}

void DropWorld(CRoom* room) {
    if (!room || !room->world) return;
    delete static_cast<CPhysicsWorld*>(room->world);
    room->world = nullptr;
    room->physicsWorld = false;
}

void Call(Reader& r, State& s, int which) {
    const Builtin& b = g_builtins[which];
    if (!b.fn) return;
    const int32_t argc = b.argc < 0 ? 2 : b.argc;
    std::vector<RValue> args(size_t(argc) + 1);
    for (int32_t i = 0; i < argc; ++i) RValue_InitReal(&args[size_t(i)], Argument(r, s));
    CInstance* self = s.live.empty() ? nullptr : s.live[size_t(Pick(r, s.live.size()))];
    CInstance* other = s.live.empty() ? nullptr : s.live[size_t(Pick(r, s.live.size()))];
    RValue result;
    RValue_InitUndefined(&result);
    g_throw = r.Byte() & 1;
    try {
        b.fn(result, self, other, argc, args.data());
    } catch (const Stop&) {
    }
    if (result.Kind() == VALUE_REAL && RValue_ToReal(&result) >= 0) {
        const double v = RValue_ToReal(&result);
        if (std::strcmp(b.name, "physics_fixture_create") == 0) s.fixtures.push_back(v);
        else if (std::strncmp(b.name, "physics_joint_", 14) == 0 && std::strstr(b.name, "_create")) s.joints.push_back(v);
        else if (std::strncmp(b.name, "physics_fixture_bind", 20) == 0) s.bound.push_back(v);
    }
    RValue_Release(&result);
    for (int32_t i = 0; i < argc; ++i) RValue_Release(&args[size_t(i)]);
}

void SetVariable(Reader& r, State& s) {
    const int32_t id = g_variables[Pick(r, kVariableCount)];
    const BuiltinVariable* row = id >= 0 ? Variable_BuiltIn_Row(id) : nullptr;
    if (!row || s.live.empty()) return;
    CInstance* inst = s.live[size_t(Pick(r, s.live.size()))];
    RValue v;
    RValue_InitReal(&v, Argument(r, s));
    const int32_t index = int8_t(r.Byte());
    g_throw = r.Byte() & 1;
    try {
        if (row->setter && (r.Byte() & 1)) row->setter(inst, index, &v);
        else if (row->getter) {
            RValue out;
            RValue_InitUndefined(&out);
            row->getter(inst, index, &out);
            RValue_Release(&out);
        }
    } catch (const Stop&) {
    }
    RValue_Release(&v);
}

void RunExtra(Reader& r, State& s, int which) {
    switch (which) {
        case kStep: {
            static const int32_t rates[] = {60, 30, 1, 1000, 25, 0};
            const int32_t rate = rates[r.Byte() % 6];
            g_throw = r.Byte() & 1;
            // A world may be told to take millions of sub-steps or solver
            // iterations a frame; that is the game's choice and only slow,
            // so such a frame is not stepped here.
            CPhysicsWorld* w = Physics_CurrentWorld();
            if (!w || (rate > 0 && w->updateSpeed / rate > 64) || w->iterations > 256) break;
            try {
                w->Update(rate, false);
            } catch (const Stop&) {
            }
            break;
        }
        case kNewInstance: {
            const double x = Argument(r, s), y = Argument(r, s), a = Argument(r, s);
            if (s.live.size() < 12) NewInstance(s, x, y, a);
            break;
        }
        case kFreeInstance:
            if (!s.live.empty()) FreeInstance(s, size_t(Pick(r, s.live.size())));
            break;
        case kMarkDestroyed:
            if (!s.live.empty()) s.live[size_t(Pick(r, s.live.size()))]->m_Instflags |= INSTFLAG_DESTROYED;
            break;
        case kMoveInstance:
            if (!s.live.empty()) {
                CInstance* inst = s.live[size_t(Pick(r, s.live.size()))];
                inst->i_x = Argument(r, s);
                inst->i_y = Argument(r, s);
                inst->i_imageangle = Argument(r, s);
            }
            break;
        case kSwitchRoom: {
            const uint8_t k = r.Byte() % 3;
            g_CurrentRoom = k == 2 ? nullptr : &s.rooms[k];
            break;
        }
        case kDropWorld:
            DropWorld(g_CurrentRoom);
            break;
        case kVariable:
            SetVariable(r, s);
            break;
        default:
            break;
    }
}

void Init() {
    g_pConsole = &g_DummyConsole;
    MemoryManager::Init();
    Variable_BuiltIn_Init();
    VM_Init();
    JS_InitStructRuntime();
    g_VMErrorHost.headless = true;
    g_pStartupConsole = &g_DummyConsole;
    InitKNLFunctions();
    Error_SetReportHandler(Report);
    for (int i = 0; i < kCallCount; ++i) {
        int32_t index = -1;
        if (!Builtin_Find(kCalls[i], &index)) continue;
        const char* name = nullptr;
        Builtin_GetEntry(index, &name, &g_builtins[i].fn, &g_builtins[i].argc);
        g_builtins[i].name = kCalls[i];
    }
    for (int i = 0; i < kVariableCount; ++i) g_variables[i] = Variable_BuiltIn_Find(kVariables[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        Init();
        return true;
    }();
    (void)init;
    if (size > 4096) return 0;
    Reader r{data, size};
    {
        State s;
        g_CurrentRoom = &s.rooms[0];
        // The first room starts with a world of the usual scale; the second
        // gets one only when the program makes it.
        s.rooms[0].world = new CPhysicsWorld(60, 0.1f);
        s.rooms[0].physicsWorld = true;
        for (int ops = 0; !r.Empty() && ops < 256; ++ops) {
            const int op = r.Byte() % (kCallCount + kExtraCount);
            if (op < kCallCount) Call(r, s, op);
            else RunExtra(r, s, op - kCallCount);
        }
        // Everything goes as a room end would take it.
        g_CurrentRoom = nullptr;
        while (!s.live.empty()) FreeInstance(s, s.live.size() - 1);
        for (CRoom& room : s.rooms) DropWorld(&room);
        CPhysicsFixture::DeleteAll();
        g_CurrentRoom = nullptr;
    }
    return 0;
}
