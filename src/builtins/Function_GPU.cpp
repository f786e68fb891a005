// GPU state builtins: the render and sampler states of the render-state
// manager (blending, depth, culling, fog, alpha test, colour mask, the draw
// depth, texture filtering, wrapping and mipmapping per stage), its state
// stack, and the two flushes. Each builtin checks its own argument count
// and raises its own message. The whole state goes out to and comes back
// from a script map (gpu_get_state, gpu_set_state) through the map access
// that the data structures install.
#include "builtins/Function_GPU.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/Function_Debug.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "data/DS_Map.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"

namespace {

// Lets scripts read and change how the GPU draws by turning script arguments into numbered render
// and sampler states held by g_States. The simple builtins are templates over a row index: the row
// gives the state number, the conversion and the message, so the index used in the registration
// table at the end has to agree with the row's position. Blending, colour mask and fog have
// handlers of their own, because one call there writes several states or packs several values into
// one. Float states are kept as their raw 32 bits, so the writer and the reader of a state must
// agree on its kind.
#define KN_GPU_ARGS RValue &result, CInstance *, CInstance *, int32_t argc, RValue *args

// Copies the bits instead of converting the value, because SetRenderState and SetSamplerState are
// handed unsigned numbers: 1.0f becomes 0x3F800000, not 1. memcpy does this without breaking the
// aliasing rules that a pointer cast would.
uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// The inverse of FloatBits; it gives a meaningful number only for a state that was written through
// FloatBits, such as the fog distances 17 and 18.
float BitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The one-argument render-state setters.
enum ValueKind { kInt, kBool, kFloat };
struct RenderSetter {
    const char* name;
    uint32_t state;
    // Selects the argument conversion in F_GpuSetRender: kBool goes through Arg_GetBool, the other
    // kinds through Arg_GetInt32.
    ValueKind kind;
    const char* message;
};
// F_GpuSetRender<I> picks its row by position, so a row inserted in the middle shifts the later
// ones and the indices in kFunctionGPUImpls have to move with them.
constexpr RenderSetter kRenderSetters[] = {
    {"gpu_set_blendenable", 12, kInt, "gpu_set_blendenable() - wrong number of parameters (takes a single true"},
    {"gpu_set_ztestenable", 1, kInt, "gpu_set_ztestenable() - wrong number of parameters (takes a single true"},
    {"gpu_set_zfunc", 9, kInt, "gpu_set_zfunc() - should be passed a single parameter"},
    {"gpu_set_zwriteenable", 4, kBool, "gpu_set_zwriteenable() - wrong number of parameters (takes a single true"},
    {"gpu_set_cullmode", 8, kInt, "gpu_set_cullmode() - should be passed a single parameter"},
    {"gpu_set_alphatestenable", 5, kBool,
     "gpu_set_alphatestenable() - wrong number of parameters (takes a single true"},
    {"gpu_set_alphatestref", 10, kInt,
     "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) parameter)"},
};

// The row is a template argument because a handler receives nothing that tells it which builtin
// was called; each instance is a plain function that fits the registration table.
template <int I>
void F_GpuSetRender(KN_GPU_ARGS) {
    const RenderSetter& s = kRenderSetters[I];
    // Set before the argument check, so the script gets -1 after an error and also after a
    // successful set.
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("%s", s.message);
        return;
    }
    // The cast keeps the low 32 bits, so a negative argument wraps: -1 is stored as 0xFFFFFFFF. No
    // range check is made here.
    const uint32_t v = s.kind == kBool ? uint32_t(Arg_GetBool(args, 0)) : uint32_t(Arg_GetInt32(args, 0));
    g_States.SetRenderState(s.state, v);
}

// Render states read back: as 1/0, or as the unsigned number.
struct RenderGetter {
    const char* name;
    uint32_t state;
    // True gives the script 1 for a nonzero state and 0 otherwise; false hands over the stored
    // number unchanged.
    bool asFlag;
    const char* message;
};
// Indexed by position from F_GpuGetRender<I>. The order differs from kRenderSetters, so the same
// index can mean different states in the two tables: 2 is state 9 when setting but state 4 when
// getting.
constexpr RenderGetter kRenderGetters[] = {
    {"gpu_get_blendenable", 12, true, "gpu_get_blendenable() - shouldn't take any arguments"},
    {"gpu_get_ztestenable", 1, true, "gpu_get_ztestenable() - shouldn't take any arguments"},
    {"gpu_get_zwriteenable", 4, true, "gpu_get_zwriteenable() - shouldn't take any arguments"},
    {"gpu_get_alphatestenable", 5, true, "gpu_get_alphatestenable() - shouldn't take any arguments"},
    {"gpu_get_zfunc", 9, false, "gpu_get_zfunc() - shouldn't take any arguments"},
    {"gpu_get_cullmode", 8, false, "gpu_get_cullmode() - shouldn't take any arguments"},
    {"gpu_get_alphatestref", 10, false, "gpu_get_alphatestref() - shouldn't take any arguments"},
    {"gpu_get_blendmode_src", 6, false, "gpu_get_blendmode_src() - shouldn't take any arguments"},
    {"gpu_get_blendmode_dest", 7, false, "gpu_get_blendmode_dest() - shouldn't take any arguments"},
    {"gpu_get_blendmode_srcalpha", 34, false, "gpu_get_blendmode_srcalpha() - shouldn't take any arguments"},
    {"gpu_get_blendmode_destalpha", 35, false, "gpu_get_blendmode_destalpha() - shouldn't take any arguments"},
};

// Like F_GpuSetRender, one instance per table row. The result starts at 0, which is what remains
// when arguments were passed and the error was raised.
template <int I>
void F_GpuGetRender(KN_GPU_ARGS) {
    (void)args;
    const RenderGetter& g = kRenderGetters[I];
    RValue_InitReal(&result, 0);
    if (argc != 0) {
        Error_Raise("%s", g.message);
        return;
    }
    const uint32_t v = g_States.GetRenderState(g.state);
    RValue_InitReal(&result, g.asFlag ? (v != 0 ? 1.0 : 0.0) : double(v));
}

// Depth is not one of the numbered states: it is written through GR_SetDepth and read from
// g_DrawDepth. The script's real is narrowed to float on the way.
void F_GpuSetDepth(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("gpu_set_depth() - wrong number of parameters (takes a single numeric parameter)");
        return;
    }
    GR_SetDepth(float(Arg_GetReal(args, 0)));
}
void F_GpuGetDepth(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, 0);
    if (argc != 0) {
        Error_Raise("gpu_get_depth() - shouldn't take any arguments");
        return;
    }
    RValue_InitReal(&result, g_DrawDepth);
}

// Writes the whole blend setup in one go: colour factors in 6 and 7, alpha factors in 34 and 35,
// and the separate-alpha switch in 33. All the blend setters go through here, so no call leaves
// alpha factors or the switch behind from an earlier mode.
void SetBlend(uint32_t src, uint32_t dest, uint32_t srcAlpha, uint32_t destAlpha, uint32_t separate) {
    g_States.SetRenderState(6, src);
    g_States.SetRenderState(7, dest);
    g_States.SetRenderState(34, srcAlpha);
    g_States.SetRenderState(35, destAlpha);
    g_States.SetRenderState(33, separate);
}

// Translates a simple mode number into a source and destination pair and uses the same pair for
// colour and alpha, with separate alpha off.
void F_GpuSetBlendmode(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("gpu_set_blendmode() - should be passed a single parameter");
        return;
    }
    // This is the pair of mode 0, and each case below changes only what differs: mode 1 gives (5,
    // 2), mode 2 gives (5, 4) and mode 3 gives (1, 4). Any other number keeps (5, 6) and so acts
    // as mode 0.
    uint32_t src = 5, dest = 6;
    switch (Arg_GetInt32(args, 0)) {
        case 1: dest = 2; break;
        case 2: dest = 4; break;
        case 3: src = 1; dest = 4; break;
        default: break;
    }
    SetBlend(src, dest, src, dest, 0);
}

// Works backwards from the stored factors, since the mode number itself is never kept. The pairs
// tested must stay in step with the switch in F_GpuSetBlendmode, or a mode that was set would read
// back as -1.
void F_GpuGetBlendmode(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, -1);
    if (argc != 0) {
        Error_Raise("gpu_get_blendmode() - shouldn't take any arguments");
        return;
    }
    const uint32_t src = g_States.GetRenderState(6), dest = g_States.GetRenderState(7);
    // A simple mode has equal colour and alpha factors. If they differ, no mode number describes
    // the setup and the -1 already in the result stands.
    if (src != g_States.GetRenderState(34) || dest != g_States.GetRenderState(35)) return;
    // Stays -1 for a pair that matches none of the four modes, for example (2, 2) set through
    // gpu_set_blendmode_ext.
    int mode = -1;
    if (src == 1 && dest == 4) mode = 3;
    else if (src == 5 && dest == 2) mode = 1;
    else if (src == 5 && dest == 4) mode = 2;
    else if (src == 5 && dest == 6) mode = 0;
    RValue_InitReal(&result, mode);
}

// Arguments given one by one, or as a single array: `out` gets `n` ints.
// `exact`: the array must hold exactly n values (else at least n).
bool ReadList(int32_t argc, RValue* args, int n, bool exact, const char* countMessage, const char* arrayMessage,
              int32_t* out) {
    // One argument that is an array is read as the list. A single argument of another kind falls
    // through to the count check, which refuses it because the callers ask for 2 or 4 values.
    if (argc == 1 && args[0].Kind() == VALUE_ARRAY) {
        ScriptArray* a = args[0].pArray;
        // A null array pointer counts as empty, so it fails the length test below and a->items is
        // not reached.
        const int len = a ? a->length : 0;
        // With n = 2 and exact false, an array of 3 is accepted and its third value ignored; with
        // n = 4 and exact true, an array of 5 is refused.
        if (exact ? len != n : len < n) {
            Error_Raise("%s", arrayMessage);
            return false;
        }
        for (int i = 0; i < n; ++i) out[i] = Arg_GetInt32(a->items, i);
        return true;
    }
    if (argc != n) {
        Error_Raise("%s", countMessage);
        return false;
    }
    for (int i = 0; i < n; ++i) out[i] = Arg_GetInt32(args, i);
    return true;
}

// The alpha factors are copies of the colour factors, so gpu_get_blendmode still recognises the
// pair: (5, 2) given here reads back as mode 1.
void F_GpuSetBlendmodeExt(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    int32_t v[2];
    if (!ReadList(argc, args, 2, false, "gpu_set_blendmode_ext() - should be passed two parameters",
                  "gpu_set_blendmode_ext() - invalid array (must be 2 values)", v))
        return;
    SetBlend(uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[0]), uint32_t(v[1]), 0);
}

// The only blend setter that turns state 33 on, because alpha gets its own two factors. The list
// order is source, destination, source alpha, destination alpha.
void F_GpuSetBlendmodeExtSepalpha(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    int32_t v[4];
    if (!ReadList(argc, args, 4, true, "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters",
                  "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)", v))
        return;
    SetBlend(uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2]), uint32_t(v[3]), 1);
}

void F_GpuSetColourwriteenable(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    int32_t v[4];
    if (!ReadList(argc, args, 4, true, "gpu_set_colourwriteenable() - should be passed four parameters",
                  "gpu_set_colourwriteenable() - invalid array (must be 4 values)", v))
        return;
    uint32_t mask = 0;
    // Packs the four flags into one number, the first argument in bit 0. The list (1, 1, 1, 0)
    // gives 1 + 2 + 4 = 7, and any nonzero value counts as on.
    for (int i = 0; i < 4; ++i)
        if (v[i] != 0) mask |= 1u << i;
    g_States.SetRenderState(24, mask);
}

// Takes (enable, color, start, end) either as four arguments or as one array of exactly four. It
// does not use ReadList because the last two values are floats and ReadList yields integers.
void F_GpuSetFog(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    // Points at whichever storage holds the four values, so the code after the checks is the same
    // for both forms.
    RValue* list = args;
    if (argc == 1 && args[0].Kind() == VALUE_ARRAY) {
        ScriptArray* a = args[0].pArray;
        if (!a || a->length != 4) {
            Error_Raise("gpu_set_fog() - invalid array (must be 4 values)");
            return;
        }
        list = a->items;
    } else if (argc != 4) {
        Error_Raise("gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))");
        return;
    }
    const int32_t enable = Arg_GetInt32(list, 0);
    g_States.SetRenderState(13, uint32_t(enable));
    // Switching fog off writes only state 13; the colour and distances keep their earlier values.
    if (enable == 0) return;
    // Drops whatever the script put above the low 24 bits and forces the top byte to 0xFF:
    // 0x000080 is stored as 0xFF000080.
    g_States.SetRenderState(15, (uint32_t(Arg_GetInt32(list, 1)) & 0xFFFFFF) | 0xFF000000u);
    g_States.SetRenderState(17, FloatBits(Arg_GetFloat(list, 2)));
    g_States.SetRenderState(18, FloatBits(Arg_GetFloat(list, 3)));
}

void GetList(RValue& result, const double* v, int n) { Array_MakeReals(&result, n, v); }

void F_GpuGetBlendmodeExt(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, -1);
    if (argc != 0) {
        Error_Raise("gpu_get_blendmode_ext() - shouldn't take any arguments");
        return;
    }
    const double v[2] = {double(g_States.GetRenderState(6)), double(g_States.GetRenderState(7))};
    GetList(result, v, 2);
}
// Returns the factors in the order that gpu_set_blendmode_ext_sepalpha takes them, so the array
// can be passed straight back. Doing so also sets the separate-alpha switch, which is not part of
// the array.
void F_GpuGetBlendmodeExtSepalpha(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, -1);
    if (argc != 0) {
        Error_Raise("gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments");
        return;
    }
    const double v[4] = {double(g_States.GetRenderState(6)), double(g_States.GetRenderState(7)),
                         double(g_States.GetRenderState(34)), double(g_States.GetRenderState(35))};
    GetList(result, v, 4);
}
void F_GpuGetColourwriteenable(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, 0);
    if (argc != 0) {
        Error_Raise("gpu_get_colorwriteenable_r() - shouldn't take any arguments");
        return;
    }
    // Unpacks the mask built by F_GpuSetColourwriteenable, bit 0 first: 7 comes back as the array
    // (1, 1, 1, 0).
    const uint32_t m = g_States.GetRenderState(24);
    const double v[4] = {double(m & 1), double((m >> 1) & 1), double((m >> 2) & 1), double((m >> 3) & 1)};
    GetList(result, v, 4);
}
void F_GpuGetFog(KN_GPU_ARGS) {
    (void)args, (void)argc;
    // The start and end must go through BitsFloat, as they are stored as bit patterns; a plain
    // conversion would turn a start of 1.0 into 1065353216.
    const double v[4] = {g_States.GetRenderState(13) != 0 ? 1.0 : 0.0, double(g_States.GetRenderState(15)),
                         BitsFloat(g_States.GetRenderState(17)), BitsFloat(g_States.GetRenderState(18))};
    GetList(result, v, 4);
}

// ---- Sampler states -------------------------------------------------------------

enum SamplerKind { kFilter, kRepeat, kSamplerInt, kSamplerFloat, kAniso };
struct SamplerSetter {
    SamplerKind kind;
    // For kFilter and kRepeat this is the first of two neighbouring states, and SetSampler also
    // writes id + 1. The other kinds write this one alone.
    uint32_t id;
    const char* plainMessage;
    const char* extMessage;
};
// Indexed by position from the sampler templates. kSamplerGetters lists the same settings in the
// same order, so one index means the same setting for set and get.
constexpr SamplerSetter kSamplerSetters[] = {
    {kFilter, 0, "gpu_set_texfilter() - should be passed a single parameter",
     "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)"},
    {kRepeat, 2, "gpu_set_texrepeat() - should be passed a single parameter",
     "gpu_set_texrepeat_ext() - incorrect number of parameters, should be (stage,repeat)"},
    {kSamplerInt, 4, "gpu_set_texmipfilter() - should be passed a single parameter",
     "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)"},
    {kSamplerFloat, 7, "gpu_set_texmipbias() - should be passed a single parameter",
     "gpu_set_texmipbias_ext() - incorrect number of parameters, should be (stage,bias)"},
    {kSamplerFloat, 5, "gpu_set_texminmip() - should be passed a single parameter",
     "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)"},
    {kSamplerFloat, 6, "gpu_set_texmaxmip() - should be passed a single parameter",
     "gpu_set_texmaxmip_ext() - incorrect number of parameters, should be (stage,maxmip)"},
    {kAniso, 8, "gpu_set_texmaxaniso() - should be passed a single parameter",
     "gpu_set_texmaxaniso_ext() - incorrect number of parameters, should be (stage,maxaniso)"},
    {kSamplerInt, 9, "gpu_set_texmipenable() - should be passed a single parameter",
     "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)"},
};

// Sets one stage (or all 8 when stage is -1) from the value argument.
void SetSampler(const SamplerSetter& s, int stage, RValue* args, int valueArg) {
    uint32_t a = 0, b = 0;
    // Marks the settings that cover a pair of states: magfilter and minfilter (0 and 1), or
    // addressu and addressv (2 and 3).
    bool two = false;
    switch (s.kind) {
        case kFilter: a = b = Arg_GetBool(args, valueArg) ? 1 : 0; two = true; break;
        // The sense is inverted: repeat on is stored as 0 and repeat off as 1. GetSampler turns it
        // back.
        case kRepeat: a = b = Arg_GetBool(args, valueArg) ? 0 : 1; two = true; break;
        case kSamplerInt: a = uint32_t(Arg_GetInt32(args, valueArg)); break;
        case kSamplerFloat: a = FloatBits(Arg_GetFloat(args, valueArg)); break;
        case kAniso: {
            const int32_t v = Arg_GetInt32(args, valueArg);
            // Both 1 and 16 are accepted. Outside that range a console line is printed and no
            // stage is changed; unlike a wrong argument count, this raises no error.
            if (v < 1 || v > 16) {
                g_pConsole->Output("gpu_set_tex_max_aniso() - value must be between 1 and 16\n");
                return;
            }
            a = uint32_t(v);
            break;
        }
    }
    // A stage above 7 is dropped without a message; negative stages go on, as they stand for all
    // of them.
    if (stage >= 0 && stage > 7) return;
    const int first = stage < 0 ? 0 : stage, last = stage < 0 ? 7 : stage;
    for (int st = first; st <= last; ++st) {
        g_States.SetSamplerState(uint32_t(st), s.id, a);
        if (two) g_States.SetSamplerState(uint32_t(st), s.id + 1, b);
    }
}

template <int I>
void F_GpuSetSampler(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("%s", kSamplerSetters[I].plainMessage);
        return;
    }
    SetSampler(kSamplerSetters[I], -1, args, 0);
}
// Argument 0 is the stage and argument 1 the value, the reverse of nothing in the plain form,
// which has only the value and passes -1 as the stage.
template <int I>
void F_GpuSetSamplerExt(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 2) {
        Error_Raise("%s", kSamplerSetters[I].extMessage);
        return;
    }
    const int stage = Arg_GetInt32(args, 0);
    // Has to stop here: SetSampler takes a negative stage to mean every stage, so a script's -1
    // would otherwise change all eight.
    if (stage < 0) return;
    SetSampler(kSamplerSetters[I], stage, args, 1);
}

enum SamplerRead { kReadFilter, kReadRepeat, kReadNumber, kReadFloat };
struct SamplerGetter {
    SamplerRead read;
    uint32_t id;
    // The result before the read, and so what the script gets after a wrong argument count or a
    // stage outside 0 to 7: 0 for filter and repeat, -1 for the rest.
    double start;
    const char* plainMessage;
    const char* extMessage;
};
constexpr SamplerGetter kSamplerGetters[] = {
    {kReadFilter, 0, 0, "gpu_get_texfilter() - shouldn't take any arguments",
     "gpu_get_texfilter_ext() - wrong number of arguments - should take stage index"},
    {kReadRepeat, 2, 0, "gpu_get_texrepeat() - shouldn't take any arguments",
     "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index"},
    {kReadNumber, 4, -1, "gpu_get_texmipfilter() - shouldn't take any arguments",
     "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index"},
    {kReadFloat, 7, -1, "gpu_get_texmipbias() - shouldn't take any parameters",
     "gpu_get_texmipbias_ext() - incorrect number of parameters, should take stage index"},
    {kReadFloat, 5, -1, "gpu_get_texminmip() - shouldn't take any parameters",
     "gpu_get_texminmip_ext() - incorrect number of parameters, should take stage index"},
    {kReadFloat, 6, -1, "gpu_get_texmaxmip() - shouldn't take any parameters",
     "gpu_get_texmaxmip_ext() - should take stage index"},
    {kReadNumber, 8, -1, "gpu_get_texmaxaniso() - shouldn't take any parameters",
     "gpu_get_texmaxaniso_ext() - should take stage index"},
    {kReadNumber, 9, -1, "gpu_get_texmipenable() - shouldn't take any parameters",
     "gpu_get_texmipenable_ext() - should take stage index"},
};

// Reads one stage and undoes the encoding of SetSampler. For filter and repeat only the first
// state of the pair is looked at, so a different second state, set through a state map, does not
// show.
void GetSampler(RValue& result, const SamplerGetter& g, int stage) {
    // Leaves the result as the caller prepared it, which is the row's start value.
    if (stage < 0 || stage > 7) return;
    const uint32_t v = g_States.GetSamplerState(uint32_t(stage), g.id);
    switch (g.read) {
        case kReadFilter: RValue_InitReal(&result, v == 1 ? 1 : 0); break;
        case kReadRepeat: RValue_InitReal(&result, v == 0 ? 1 : 0); break;
        case kReadNumber: RValue_InitReal(&result, double(v)); break;
        case kReadFloat: RValue_InitReal(&result, BitsFloat(v)); break;
    }
}

// Reports stage 0 only, although the plain setter writes all stages; a stage changed by an _ext
// call has to be read with the _ext getter.
template <int I>
void F_GpuGetSampler(KN_GPU_ARGS) {
    (void)args;
    RValue_InitReal(&result, kSamplerGetters[I].start);
    if (argc != 0) {
        Error_Raise("%s", kSamplerGetters[I].plainMessage);
        return;
    }
    GetSampler(result, kSamplerGetters[I], 0);
}
template <int I>
void F_GpuGetSamplerExt(KN_GPU_ARGS) {
    RValue_InitReal(&result, kSamplerGetters[I].start);
    if (argc != 1) {
        Error_Raise("%s", kSamplerGetters[I].extMessage);
        return;
    }
    GetSampler(result, kSamplerGetters[I], Arg_GetInt32(args, 0));
}

// ---- Stack and flushes ------------------------------------------------------------

void F_GpuPushState(KN_GPU_ARGS) {
    (void)result, (void)argc, (void)args;
    g_States.PushState();
}
void F_GpuPopState(KN_GPU_ARGS) {
    (void)result, (void)argc, (void)args;
    // Neither stack builtin writes the result or looks at its arguments. Pushes and pops are not
    // counted here; keeping them paired is left to the script and the manager.
    g_States.PopState(false);
}
void F_DrawFlush(KN_GPU_ARGS) {
    (void)argc, (void)args;
    RValue_InitReal(&result, 0);
    if (g_GraphicsReady) Graphics::Flush();
}
// Pending drawing is flushed before the textures, and only once graphics are ready. The texture
// flush and the queued notice happen in either case.
void F_DrawTextureFlush(KN_GPU_ARGS) {
    (void)argc, (void)args;
    RValue_InitReal(&result, 0);
    if (g_GraphicsReady) Graphics::Flush();
    GR_Texture_Flush(true);
    Debug_QueueNotice(4, "Flushed all textures");
}


// Keys of the state map: the render states, then the sampler states with the
// stage number appended.
struct StateKey {
    const char* key;
    uint32_t id;
    // Says whether the state holds float bits. It must agree with how the setters store that
    // state, or the map would carry bit patterns as huge numbers.
    bool isFloat;
};
// These names are matched whole and are tried before the sampler keys. They are also the keys
// scripts see in the map, so renaming one breaks maps that scripts build by hand.
constexpr StateKey kGpuStateKeys[] = {
    {"blendenable", 12, false},    {"ztestenable", 1, false},       {"zfunc", 9, false},
    {"zwriteenable", 4, false},    {"fogenable", 13, false},        {"fogcolor", 15, false},
    {"fogstart", 17, true},        {"fogend", 18, true},            {"cullmode", 8, false},
    {"srcblend", 6, false},        {"destblend", 7, false},         {"srcblendalpha", 34, false},
    {"destblendalpha", 35, false}, {"sepalphaenable", 33, false},   {"colorwriteenable", 24, false},
    {"alphatestenable", 5, false}, {"alphatestref", 10, false},     {"alphatestfunc", 11, false},
};
// Matched by prefix, so no key here may be the beginning of another one; the earlier row would
// take entries meant for the later.
constexpr StateKey kSamplerStateKeys[] = {
    {"magfilter", 0, false}, {"minfilter", 1, false}, {"mipfilter", 4, false}, {"addressu", 2, false},
    {"addressv", 3, false},  {"mipmip", 5, true},     {"maxmip", 6, true},     {"mipbias", 7, true},
    {"maxaniso", 8, false},  {"mipenable", 9, false},
};
constexpr int kGpuStateKeyCount = int(std::size(kGpuStateKeys));
// Exactly the number of entries F_GpuGetState writes: 18 render keys plus 10 sampler keys for each
// stage. It follows the tables, so a new row needs no change here.
constexpr int kStateMapSize = kGpuStateKeyCount + int(std::size(kSamplerStateKeys)) * kSamplerStageCount;

double StateValue(uint32_t bits, bool isFloat) { return isFloat ? double(BitsFloat(bits)) : double(bits); }
// The inverse of StateValue: a float setting is turned into its bits again and any other goes
// through a 32-bit integer.
uint32_t ValueBits(const RValue* v, bool isFloat) {
    return isFloat ? FloatBits(Arg_GetFloat(v, 0)) : uint32_t(Arg_GetInt32(v, 0));
}

void F_GpuGetState(KN_GPU_ARGS) {
    (void)args;
    (void)argc;
    RValue_InitReal(&result, -1);
    // Without map access installed there is nothing to build the map with, so the script gets -1.
    if (!g_ScriptMaps.newMapOfReals) return;
    std::string names[kStateMapSize];
    const char* keys[kStateMapSize];
    double values[kStateMapSize];
    int n = 0;
    for (const StateKey& k : kGpuStateKeys) {
        names[n] = k.key;
        values[n++] = StateValue(g_States.GetRenderState(k.id), k.isFloat);
    }
    for (const StateKey& k : kSamplerStateKeys)
        for (uint32_t stage = 0; stage < uint32_t(kSamplerStageCount); ++stage) {
            // The stage is appended as a decimal number, so maxaniso for stage 3 has the key
            // maxaniso3, the form ApplyStateEntry takes apart.
            names[n] = std::string(k.key) + std::to_string(stage);
            values[n++] = StateValue(g_States.GetSamplerState(stage, k.id), k.isFloat);
        }
    // The pointers are taken after all names are final, since assigning to a string can move its
    // text. They stay valid only while names is alive, that is until this function returns.
    for (int i = 0; i < n; ++i) keys[i] = names[i].c_str();
    g_ScriptMaps.newMapOfReals(result, keys, values, n);
}

// One entry of a state map applied: a render key matches whole, a sampler key
// by its prefix with the stage number after it (none reads as stage 0). The
// minimum-mip key is also taken under its other spelling, "minmip".
void ApplyStateEntry(const RValue* key, const RValue* value, void*) {
    if (key->Kind() != VALUE_STRING) return;
    const char* name = RValue_StringText(key);
    if (!name) return;
    for (const StateKey& k : kGpuStateKeys)
        if (std::strcmp(name, k.key) == 0) {
            g_States.SetRenderState(k.id, ValueBits(value, k.isFloat));
            return;
        }
    for (const StateKey& k : kSamplerStateKeys) {
        const size_t len = std::strlen(k.key);
        // Works because both spellings are six characters long: with minmip3, name + len still
        // points at the 3, and sampler state 5 of stage 3 is written.
        const bool alias = k.id == 5 && std::strncmp(name, "minmip", 6) == 0;
        if (!alias && std::strncmp(name, k.key, len) != 0) continue;
        // atoi gives 0 when no digits follow, so a bare maxmip sets stage 0. A number past the
        // last stage, or a negative one, drops the entry below.
        const int stage = std::atoi(name + len);
        if (stage < 0 || stage >= kSamplerStageCount) return;
        g_States.SetSamplerState(uint32_t(stage), k.id, ValueBits(value, k.isFloat));
        return;
    }
}

// Applies the entries one by one through ApplyStateEntry. Keys that match nothing are skipped, so
// a partial map changes just the states it names and leaves the others as they were.
void F_GpuSetState(KN_GPU_ARGS) {
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("gpu_set_state() - wrong number of arguments - should take ds_map");
        return;
    }
    const int32_t index = Arg_GetInt32(args, 0);
    // A missing forEach and a false return from it end in the same error; testing the pointer
    // first keeps the call from going through null.
    if (!g_ScriptMaps.forEach || !g_ScriptMaps.forEach(index, ApplyStateEntry, nullptr))
        Error_Raise("gpu_set_state() - ds_map index is invalid");
}
}  // namespace


// Ties script names to handlers. Several names share one instance where two spellings exist, such
// as gpu_set_texfilter and gpu_set_tex_filter. The number in angle brackets is the row in the
// matching table above, which the compiler cannot check against the name.
static const BuiltinImpl kFunctionGPUImpls[] = {
    {"gpu_set_blendenable", F_GpuSetRender<0>},
    {"gpu_set_ztestenable", F_GpuSetRender<1>},
    {"gpu_set_zfunc", F_GpuSetRender<2>},
    {"gpu_set_zwriteenable", F_GpuSetRender<3>},
    {"gpu_set_cullmode", F_GpuSetRender<4>},
    {"gpu_set_alphatestenable", F_GpuSetRender<5>},
    {"gpu_set_alphatestref", F_GpuSetRender<6>},
    {"gpu_get_blendenable", F_GpuGetRender<0>},
    {"gpu_get_ztestenable", F_GpuGetRender<1>},
    {"gpu_get_zwriteenable", F_GpuGetRender<2>},
    {"gpu_get_alphatestenable", F_GpuGetRender<3>},
    {"gpu_get_zfunc", F_GpuGetRender<4>},
    {"gpu_get_cullmode", F_GpuGetRender<5>},
    {"gpu_get_alphatestref", F_GpuGetRender<6>},
    {"gpu_get_blendmode_src", F_GpuGetRender<7>},
    {"gpu_get_blendmode_dest", F_GpuGetRender<8>},
    {"gpu_get_blendmode_srcalpha", F_GpuGetRender<9>},
    {"gpu_get_blendmode_destalpha", F_GpuGetRender<10>},
    {"gpu_set_depth", F_GpuSetDepth},
    {"gpu_get_depth", F_GpuGetDepth},
    {"gpu_set_blendmode", F_GpuSetBlendmode},
    {"gpu_get_blendmode", F_GpuGetBlendmode},
    {"gpu_set_blendmode_ext", F_GpuSetBlendmodeExt},
    {"gpu_set_blendmode_ext_sepalpha", F_GpuSetBlendmodeExtSepalpha},
    {"gpu_get_blendmode_ext", F_GpuGetBlendmodeExt},
    {"gpu_get_blendmode_ext_sepalpha", F_GpuGetBlendmodeExtSepalpha},
    {"gpu_set_colourwriteenable", F_GpuSetColourwriteenable},
    {"gpu_set_colorwriteenable", F_GpuSetColourwriteenable},
    {"gpu_get_colourwriteenable", F_GpuGetColourwriteenable},
    {"gpu_get_colorwriteenable", F_GpuGetColourwriteenable},
    {"gpu_set_fog", F_GpuSetFog},
    {"gpu_get_fog", F_GpuGetFog},
    {"gpu_set_texfilter", F_GpuSetSampler<0>},
    {"gpu_set_tex_filter", F_GpuSetSampler<0>},
    {"gpu_set_texfilter_ext", F_GpuSetSamplerExt<0>},
    {"gpu_set_tex_filter_ext", F_GpuSetSamplerExt<0>},
    {"gpu_set_texrepeat", F_GpuSetSampler<1>},
    {"gpu_set_tex_repeat", F_GpuSetSampler<1>},
    {"gpu_set_texrepeat_ext", F_GpuSetSamplerExt<1>},
    {"gpu_set_tex_repeat_ext", F_GpuSetSamplerExt<1>},
    {"gpu_set_tex_mip_filter", F_GpuSetSampler<2>},
    {"gpu_set_tex_mip_filter_ext", F_GpuSetSamplerExt<2>},
    {"gpu_set_tex_mip_bias", F_GpuSetSampler<3>},
    {"gpu_set_tex_mip_bias_ext", F_GpuSetSamplerExt<3>},
    {"gpu_set_tex_min_mip", F_GpuSetSampler<4>},
    {"gpu_set_tex_min_mip_ext", F_GpuSetSamplerExt<4>},
    {"gpu_set_tex_max_mip", F_GpuSetSampler<5>},
    {"gpu_set_tex_max_mip_ext", F_GpuSetSamplerExt<5>},
    {"gpu_set_tex_max_aniso", F_GpuSetSampler<6>},
    {"gpu_set_tex_max_aniso_ext", F_GpuSetSamplerExt<6>},
    {"gpu_set_tex_mip_enable", F_GpuSetSampler<7>},
    {"gpu_set_tex_mip_enable_ext", F_GpuSetSamplerExt<7>},
    {"gpu_get_texfilter", F_GpuGetSampler<0>},
    {"gpu_get_tex_filter", F_GpuGetSampler<0>},
    {"gpu_get_texfilter_ext", F_GpuGetSamplerExt<0>},
    {"gpu_get_tex_filter_ext", F_GpuGetSamplerExt<0>},
    {"gpu_get_texrepeat", F_GpuGetSampler<1>},
    {"gpu_get_tex_repeat", F_GpuGetSampler<1>},
    {"gpu_get_texrepeat_ext", F_GpuGetSamplerExt<1>},
    {"gpu_get_tex_repeat_ext", F_GpuGetSamplerExt<1>},
    {"gpu_get_tex_mip_filter", F_GpuGetSampler<2>},
    {"gpu_get_tex_mip_filter_ext", F_GpuGetSamplerExt<2>},
    {"gpu_get_tex_mip_bias", F_GpuGetSampler<3>},
    {"gpu_get_tex_mip_bias_ext", F_GpuGetSamplerExt<3>},
    {"gpu_get_tex_min_mip", F_GpuGetSampler<4>},
    {"gpu_get_tex_min_mip_ext", F_GpuGetSamplerExt<4>},
    {"gpu_get_tex_max_mip", F_GpuGetSampler<5>},
    {"gpu_get_tex_max_mip_ext", F_GpuGetSamplerExt<5>},
    {"gpu_get_tex_max_aniso", F_GpuGetSampler<6>},
    {"gpu_get_tex_max_aniso_ext", F_GpuGetSamplerExt<6>},
    {"gpu_get_tex_mip_enable", F_GpuGetSampler<7>},
    {"gpu_get_tex_mip_enable_ext", F_GpuGetSamplerExt<7>},
    {"gpu_push_state", F_GpuPushState},
    {"gpu_pop_state", F_GpuPopState},
    {"gpu_get_state", F_GpuGetState},
    {"gpu_set_state", F_GpuSetState},
    {"draw_flush", F_DrawFlush},
    {"draw_texture_flush", F_DrawTextureFlush},
};

void GPU_ProvideBuiltins() { Builtin_Provide(kFunctionGPUImpls); }
