// Bus and effect structs as scripts use them: properties read and written
// through the runtime's accessor cells (the path the VM takes for
// "bus.effects[i] = e"), slot placement making engine effects, the error
// texts, the EQ's bands and the builtins; and the main bus with an effect
// mixed by the mixer block by block, compared with the effect run alone.
#include <cmath>
#include <cstring>
#include <random>

#include "../builtins/ScriptTestUtil.h"
#include "AudioTestUtil.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Interface.h"
#include "audio/effects/AudioEffect_Framework.h"
#include "audio/effects/Audio_BusEngine.h"
#include "audio/effects/Audio_BusStruct.h"
#include "audio/effects/Effect_Delay.h"
#include "audio/effects/Effect_Filters.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"

namespace {

// Adds an audio device, a context and a main bus to the script test base, without going through
// the game's own audio start-up. The static helpers read and write properties through the
// prototype's cells, and error reports are collected in s_errors, so a test can check a value, its
// engine effect and the message one step raised.
class AudioStructs : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        alGetError();
        dev = new ALCdevice_null();
        Mixer_InitPanning(dev);
        ctx = alcCreateContext(dev, nullptr);
        alcMakeContextCurrent(ctx);
        // Ids restart for each test. The manager has to be in place before the main bus is made,
        // as the engine side of the bus is reached through it.
        AudioBus_ResetIds();
        g_AudioBusManager.store(new CAudioBusManager());
        AudioBus_CreateMain();
        // Kept so that TearDown can put it back, and for the test that needs script errors raised
        // as usual.
        m_prevHandler = Error_GetReportHandler();
        Error_SetReportHandler(Capture);
    }
    void TearDown() override {
        // Goes backwards through SetUp: emitters and bus structs are let go while the manager
        // still exists, then the manager, the context and the device. The base class goes last,
        // since SetUp ran it first.
        Error_SetReportHandler(m_prevHandler);
        Audio_FreeEmitters();
        AudioBus_ForgetStructs();
        // exchange empties the global pointer before the manager is deleted, so that it never
        // points at a deleted one.
        delete g_AudioBusManager.exchange(nullptr);
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(ctx);
        delete dev;
        BuiltinScriptTest::TearDown();
    }
    // Static because the report handler is a plain function, which is why s_errors is static too.
    // Messages add up, so a test clears s_errors before the step it checks. Capture returns
    // normally, so the code that reported an error carries on after it.
    static void Capture(const char* m) { s_errors += std::string(m) + "\n"; }

    // The property cell scripts reach (the accessor on the class prototype).
    static RValue* Cell(ZQObjectBase* o, const char* name) {
        // Looks at the prototype alone, not at members of the object itself; null when there is no
        // prototype.
        return o->m_prototype ? o->m_prototype->FindMember(name) : nullptr;
    }
    static RValue Get(ZQObjectBase* o, const char* name, int32_t index = ARRAY_INDEX_WHOLE) {
        // The value must be initialised before the read fills it. The caller owns the result and
        // frees it when it may hold an array.
        RValue r;
        RValue_InitUndefined(&r);
        // The accessor sits on a prototype that objects of the class share, so the object to act
        // on is passed along as the instance.
        RValue_ReadCell(&r, Cell(o, name), reinterpret_cast<CInstance*>(o), index);
        return r;
    }
    static void Set(ZQObjectBase* o, const char* name, const RValue& v, int32_t index = ARRAY_INDEX_WHOLE) {
        RValue_AssignCell(Cell(o, name), &v, reinterpret_cast<CInstance*>(o), index);
    }
    static RValue Num(double d) {
        RValue r;
        RValue_InitReal(&r, d);
        return r;
    }
    static RValue Obj(ZQObjectBase* o) {
        RValue r;
        RValue_InitObject(&r, o);
        return r;
    }
    static RValue Undef() {
        RValue r;
        RValue_InitUndefined(&r);
        return r;
    }
    static double Real(ZQObjectBase* o, const char* name) {
        RValue r = Get(o, name);
        const double d = RValue_ToReal(&r);
        RValue_Free(&r);
        return d;
    }
    // A plain struct holding the given numeric properties.
    static ZQObjectBase* Options(std::initializer_list<std::pair<const char*, double>> props) {
        ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT, false);
        for (auto& p : props) o->AddReal(p.first, p.second, PROPFLAG_ENUMERABLE | PROPFLAG_WRITABLE | PROPFLAG_CONFIGURABLE);
        return o;
    }
    // Gives an empty pointer once the engine effect with this id is gone.
    std::shared_ptr<AudioEffect> Engine(int32_t id) { return g_AudioBusManager.load()->FindEffect(id); }

    ALCdevice_null* dev = nullptr;
    CAudioContext* ctx = nullptr;
    ErrorReportHandler m_prevHandler = nullptr;
    static std::string s_errors;
};
std::string AudioStructs::s_errors;

TEST_F(AudioStructs, ParametersDefaultsClampsAndType) {
    AudioEffectStruct* gain = AudioEffectStruct_Create(AUDIOFX_GAIN, nullptr);
    EXPECT_EQ(Real(gain, "gain"), 0.5);  // the class default, not 1
    EXPECT_EQ(Real(gain, "type"), 2);
    // Values in an options struct are limited just as later writes are: -3 becomes 0.
    AudioEffectStruct* neg = AudioEffectStruct_Create(AUDIOFX_GAIN, Options({{"gain", -3}, {"bypass", 0.5}}));
    EXPECT_EQ(Real(neg, "gain"), 0);
    EXPECT_EQ(Real(neg, "bypass"), 0);  // from a number: 0.5 floors to 0
    Set(neg, "bypass", Num(0.7));       // through the bool conversion
    EXPECT_EQ(Real(neg, "bypass"), 1);
    // 12 is no effect type, and creation answers with null.
    EXPECT_EQ(AudioEffectStruct_Create(12, nullptr), nullptr);

    AudioEffectStruct* lpf = AudioEffectStruct_Create(AUDIOFX_LPF2, nullptr);
    EXPECT_EQ(Real(lpf, "type"), 4);
    // The cutoff is held between 10 and 20000. NaN, tried next, ends up at the lower limit instead
    // of being stored.
    Set(lpf, "cutoff", Num(30000));
    EXPECT_EQ(Real(lpf, "cutoff"), 20000);
    Set(lpf, "cutoff", Num(std::nan("")));
    EXPECT_EQ(Real(lpf, "cutoff"), 10);
    // "type" has no setter.
    s_errors.clear();
    Set(lpf, "type", Num(3));
    EXPECT_NE(s_errors.find("Unable to set property"), std::string::npos) << s_errors;
    EXPECT_EQ(Real(lpf, "type"), 4);

    AudioEffectStruct* trem = AudioEffectStruct_Create(AUDIOFX_TREMOLO, nullptr);
    // The shape is a whole number and the fraction is dropped: 2.9 gives 2, not 3.
    Set(trem, "shape", Num(2.9));
    EXPECT_EQ(Real(trem, "shape"), 2);
    AudioEffectStruct* crush = AudioEffectStruct_Create(AUDIOFX_BITCRUSHER, nullptr);
    // The factor can't go below 1.
    Set(crush, "factor", Num(0.5));
    EXPECT_EQ(Real(crush, "factor"), 1);
    // A threshold of 0 is raised to 0.001, while the release, missing from the options, takes its
    // class default.
    AudioEffectStruct* comp = AudioEffectStruct_Create(AUDIOFX_COMPRESSOR, Options({{"threshold", 0}}));
    EXPECT_FLOAT_EQ(float(Real(comp, "threshold")), 0.001f);
    EXPECT_FLOAT_EQ(float(Real(comp, "release")), 0.25f);
}

TEST_F(AudioStructs, EqBandsWithAndWithoutOptions) {
    auto* plain = static_cast<EQEffectStruct*>(AudioEffectStruct_Create(AUDIOFX_EQ, nullptr));
    // Expected gains in dB and frequencies in Hz, by band index. Bands 0 and 7 are the cut
    // filters, whose gain isn't checked.
    const double gains[8] = {0, 12, -24, 0, 0, 0, 18, 0};
    const double freqs[8] = {10, 200, 500, 1000, 2000, 3000, 5000, 20000};
    for (int b = 0; b < 8; b++) {
        AudioEffectStruct* band = plain->Band(b);
        EXPECT_EQ(band->Param(1), freqs[b]) << b;
        if (b != 0 && b != 7) {
            // Param(3) is a linear factor, hence the conversion: 12 dB is stored as about 3.98 and
            // -24 dB as about 0.063.
            EXPECT_NEAR(20 * std::log10(band->Param(3)), gains[b], 1e-4) << b;
        }
    }
    RValue locut = Get(plain, "locut");
    // The property hands out the band's own struct, not a copy.
    EXPECT_EQ(locut.pObj, plain->Band(0));
    s_errors.clear();
    // A band can be changed but not replaced: "hicut" has no setter, so even a plain number gets
    // the setter error.
    Set(plain, "hicut", Num(1));
    EXPECT_NE(s_errors.find("Unable to set property"), std::string::npos);
    // An empty options struct: every band at 0 dB; a band's own options keep
    // its class defaults for what they lack.
    ZQObjectBase* opts = Options({});
    // "eq1" is band 2, counting from "locut" at 0, so the q of 4 is looked for there.
    opts->AddObject("eq1", Options({{"q", 4}}), PROPFLAG_ENUMERABLE | PROPFLAG_WRITABLE | PROPFLAG_CONFIGURABLE);
    auto* flat = static_cast<EQEffectStruct*>(AudioEffectStruct_Create(AUDIOFX_EQ, opts));
    // Without options band 1 had 12 dB and band 6 had 18; with an options struct both are flat, a
    // factor of 1.
    for (int b : {1, 3, 6}) EXPECT_NEAR(flat->Band(b)->Param(3), 1.0, 1e-6) << b;
    EXPECT_EQ(flat->Band(2)->Param(2), 4);
    EXPECT_EQ(flat->Band(2)->Param(1), 1500);  // the PeakEQ default
    // Band 2 was given options of its own without a gain, so it has the class default of 0.01
    // rather than the flat 1.
    EXPECT_NEAR(flat->Band(2)->Param(3), 0.01, 1e-9);
    // Placing the EQ makes nine engine effects, the bands wired in.
    AudioBusStruct* bus = AudioBus_GetMain();
    Set(bus, "effects", Obj(flat), 0);
    // One engine effect for the EQ and one for each of its 8 bands make the nine.
    ASSERT_EQ(flat->EngineIds().size(), 1u);
    for (int b = 0; b < 8; b++) ASSERT_EQ(flat->Band(b)->EngineIds().size(), 1u);
    // The cast gives null for a missing effect as well as for one of another type.
    EXPECT_NE(dynamic_cast<EQEffect*>(Engine(flat->EngineIds()[0]).get()), nullptr);
}

TEST_F(AudioStructs, BusSlotsMakeEngineEffectsAndRaiseTheTexts) {
    AudioBusStruct* bus = AudioBus_Create();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(AudioBus_Find(bus->GetId()), bus);
    AudioEffectStruct* delay = AudioEffectStruct_Create(AUDIOFX_DELAY, nullptr);
    // The same struct in two slots gives two engine effects; emptying slot 0
    // destroys only the first and later changes still reach the second.
    Set(bus, "effects", Obj(delay), 0);
    Set(bus, "effects", Obj(delay), 1);
    ASSERT_EQ(delay->EngineIds().size(), 2u);
    // Copied out now, because emptying a slot changes the list.
    const int32_t first = delay->EngineIds()[0], second = delay->EngineIds()[1];
    EXPECT_NE(first, second);
    Set(bus, "effects", Undef(), 0);
    EXPECT_EQ(Engine(first), nullptr);
    ASSERT_NE(Engine(second), nullptr);
    // The struct limits 2 to 1, and the engine effect receives the limited value.
    Set(delay, "mix", Num(2));
    EXPECT_EQ(Real(delay, "mix"), 1);
    // The shared pointer is a temporary, so this raw one relies on the effect staying in slot 1.
    auto* engine = static_cast<DelayEffect*>(Engine(second).get());
    EXPECT_EQ(engine->MixTarget(), 1.0f);
    // Reads: element, whole (a new array each time), out of range.
    RValue e1 = Get(bus, "effects", 1);
    EXPECT_EQ(e1.pObj, delay);
    RValue e0 = Get(bus, "effects", 0);
    EXPECT_EQ(e0.Kind(), VALUE_UNDEFINED);
    RValue neg = Get(bus, "effects", -1);
    EXPECT_EQ(neg.Kind(), VALUE_UNDEFINED);
    // The whole property is read as an array of 8, one element per slot. Each read makes its own
    // array, so both are freed below.
    RValue a = Get(bus, "effects"), b = Get(bus, "effects");
    ASSERT_EQ(a.Kind(), VALUE_ARRAY);
    EXPECT_NE(a.pArray, b.pArray);
    EXPECT_EQ(Array_GetLength(a.pArray), 8);
    RValue_Free(&a);
    RValue_Free(&b);
    // Writing -1 does nothing.
    Set(bus, "effects", Obj(delay), -1);
    // Still the one engine effect from slot 1: the write made no second.
    EXPECT_EQ(delay->EngineIds().size(), 1u);
    // The three texts.
    struct Case {
        RValue value;
        int32_t index;
        const char* text;
    } cases[] = {
        {Obj(delay), ARRAY_INDEX_WHOLE, "Cannot overwrite Struct.AudioBus.effects - access elements by index."},
        {Obj(delay), 8, "Invalid index 8 for array of size 8."},
        {Num(5), 0, "Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined."},
        {Obj(bus), 0, "Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined."},
    };
    for (Case& c : cases) {
        s_errors.clear();
        Set(bus, "effects", c.value, c.index);
        // Compares everything collected, so a second message from the same write would fail too.
        EXPECT_EQ(s_errors, std::string(c.text) + "\n");
    }
    s_errors.clear();
    // Reading past the end raises the error, where reading -1 quietly gave undefined.
    Get(bus, "effects", 9);
    EXPECT_EQ(s_errors, "Invalid index 9 for array of size 8.\n");
    // None of the refused writes placed the delay again or removed it.
    EXPECT_EQ(delay->EngineIds().size(), 1u);
    // Bypass and gain reach the engine bus.
    Set(bus, "gain", Num(0.25));
    Set(bus, "bypass", Num(1));
    EXPECT_EQ(Real(bus, "gain"), 0.25);
    EXPECT_EQ(Real(bus, "bypass"), 1);
    // Parameter 1 of the engine bus is the gain, here asked for by bus id rather than through the
    // struct.
    EXPECT_EQ(Audio_GetBusParam(bus->GetId(), 1), 0.25);
}

// The main bus with a low-pass struct in slot 0: what the mixer makes from a
// noise buffer equals the noise through the same filter on its own; bypass
// gives the dry mix back.
TEST_F(AudioStructs, MainBusEffectChangesTheMix) {
    // Twice the 2400 frames each run mixes, so the source never reaches its end during a
    // comparison.
    const int frames = 4800;
    // The fixed seed repeats the same noise on each run of the test.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-12000, 12000);
    std::vector<int16_t> pcm(frames * 2);
    for (int16_t& s : pcm) s = int16_t(d(rng));
    ALuint buf = 0, src = 0;
    alGenBuffers(1, &buf);
    alBufferData(buf, AL_FORMAT_STEREO16, pcm.data(), ALsizei(pcm.size() * 2), 48000);
    // A fresh source for each run, so all three start alike.
    auto start = [&] {
        if (src) alDeleteSources(1, &src);
        alGenSources(1, &src);
        alSourcei(src, AL_SOURCE_RELATIVE, 1);
        alSourcei(src, AL_BUFFER, ALint(buf));
        alSourcePlay(src);
    };
    // Mixes blocks of 800 frames in a row from the playing source. n must be a multiple of 800, or
    // the last block would write past `out`; 2400 makes three. The device is switched to stereo
    // float meanwhile and then set back.
    auto mix = [&](int n) {
        std::vector<float> out(size_t(n) * 2, 0.0f);
        const int32_t fmt = dev->format;
        dev->format = AL_FORMAT_STEREO_FLOAT32;
        for (int f = 0; f < n; f += 800) Mixer_MixBlock(dev, out.data() + size_t(f) * 2, 800);
        dev->format = fmt;
        return out;
    };
    start();
    // Taken before any effect is placed: the input for the reference filter and the yardstick for
    // the bypassed run.
    const std::vector<float> dry = mix(2400);
    AudioBusStruct* main = AudioBus_GetMain();
    AudioEffectStruct* lpf = AudioEffectStruct_Create(AUDIOFX_LPF2, Options({{"cutoff", 1000}, {"q", 1}}));
    Set(main, "effects", Obj(lpf), 0);
    ASSERT_EQ(lpf->Param(1), 1000);
    ASSERT_EQ(lpf->EngineIds().size(), 1u);
    // The slot of the engine's main bus must hold the very effect the struct made, not an equal
    // one.
    ASSERT_EQ(g_AudioBusManager.load()->MainBus()->GetEffect(0), Engine(lpf->EngineIds()[0]));
    start();
    const std::vector<float> wet = mix(2400);
    // The same settings as the struct's, in Param order: the cutoff is at 1, as checked above, and
    // q follows it.
    std::vector<double> p = {0, 1000, 1};
    const AudioDeviceProps props{48000, 2};
    auto ref = AudioEffect_Create(AUDIOFX_LPF2, p.data(), &props);
    std::vector<float> want = dry;
    // One filter runs over all three blocks, so its state carries across the block borders as it
    // does in the mixer.
    for (int f = 0; f < 2400; f += 800) ref->Process(want.data() + size_t(f) * 2, 2, 800);
    double maxDiff = 0, energyDry = 0, energyWet = 0;
    for (size_t i = 0; i < wet.size(); i++) {
        maxDiff = std::max(maxDiff, double(std::fabs(wet[i] - want[i])));
        energyDry += double(dry[i]) * dry[i];
        energyWet += double(wet[i]) * wet[i];
    }
    EXPECT_LT(maxDiff, 1e-5);
    // 1 kHz is about 1/24 of the 24 kHz band, so the limit of 0.3 leaves plenty of room.
    EXPECT_LT(energyWet, 0.3 * energyDry);  // most of white noise is above 1 kHz
    Set(lpf, "bypass", Num(1));
    start();
    const std::vector<float> back = mix(2400);
    // Exact equality, not a tolerance: a bypassed effect must leave the samples untouched.
    EXPECT_EQ(back, dry);
    alDeleteSources(1, &src);
    alDeleteBuffers(1, &buf);
}

// The VM's member reads and writes reach the accessors a native class's
// prototype holds, element writes included, acting on the struct itself.
TEST_F(AudioStructs, ScriptCodeGoesThroughTheAccessors) {
    // Capture would only note the message and let the script go on.
    Error_SetReportHandler(m_prevHandler);  // script errors surface as "E:"
    // Each call loads a fresh program, but globals live on: global.fx from the first script is
    // used by the last. The returned text is what was printed, followed by "E:" and the message if
    // the script raised an error, or "load: " if it didn't assemble.
    auto run = [&](const std::string& body) {
        std::string err;
        prog.Clear();
        if (!prog.Load(".code main\n" + body + ".end\n", &err)) return "load: " + err;
        out.text.clear();
        RValue r;
        RValue_InitUndefined(&r);
        try {
            prog.Run("main", &r);
        } catch (const ZQKNLException& e) {
            // The result is freed on this path as well as on the normal one.
            RValue_Free(&r);
            return out.text + "E:" + VmTest_ErrorMessage(e);
        }
        RValue_Free(&r);
        return out.text;
    };
    const std::string make =
        "    push.d 3\n    conv.d.v\n    call.i audio_effect_create 1\n    pop.v.v global.fx\n"
        "    push.d 30000\n    conv.d.v\n    push.v global.fx\n    pop.v.v stack.cutoff\n"
        "    push.v global.fx\n    push.v builtin.audio_bus_main\n    push.i.e 2\n    pop.v.v stack.effects[]\n"
        "    push.v builtin.audio_bus_main\n    push.i.e 2\n    push.v stack.effects[]\n    pop.v.v global.back\n"
        "    push.v global.back\n    push.v stack.cutoff\n    call.i $PRINT 1\n    popz.v\n"
        "    push.v global.fx\n    push.v stack.type\n    call.i $PRINT 1\n    popz.v\n";
    // The script makes an effect of type 3, writes 30000 to its cutoff, puts it into slot 2 of the
    // main bus and reads it back from there. It prints the limited cutoff, 20000, and then the
    // type, 3, with nothing between them.
    EXPECT_EQ(run(make), "200003");
    AudioEffectStruct* fx = static_cast<AudioEffectStruct*>(AudioBus_GetMain()->Slot(2));
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->Param(1), 20000);
    EXPECT_EQ(fx->EngineIds().size(), 1u);
    EXPECT_EQ(fx->PropertyCount(), 0);  // no own member shadows the accessors
    // The number 5 is refused twice with different texts: first written to slot 0, where its type
    // is wrong, then to the property without an index.
    EXPECT_NE(run("    push.d 5\n    conv.d.v\n    push.v builtin.audio_bus_main\n    push.i.e 0\n"
                  "    pop.v.v stack.effects[]\n")
                  .find("E:Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined."),
              std::string::npos);
    EXPECT_NE(run("    push.d 5\n    conv.d.v\n    push.v builtin.audio_bus_main\n    pop.v.v stack.effects\n")
                  .find("E:Cannot overwrite Struct.AudioBus.effects - access elements by index."),
              std::string::npos);
    EXPECT_NE(run("    push.d 5\n    conv.d.v\n    push.v global.fx\n    pop.v.v stack.type\n").find("E:Unable to set property"),
              std::string::npos);
}

TEST_F(AudioStructs, BuiltinsMakeStructs) {
    // Each print ends in "|". The new emitter, 0, is listed on the bus it was given and gone after
    // the clear, which leaves an empty array.
    EXPECT_EQ(Run("g.b = audio_bus_create(); print(is_struct(g.b)); g.e = audio_effect_create(5); "
                  "print(is_struct(g.e)); g.m = audio_emitter_create(); audio_emitter_bus(g.m, g.b); "
                  "print(audio_bus_get_emitters(g.b)); print(is_struct(audio_emitter_get_bus(g.m))); "
                  "audio_bus_clear_emitters(g.b); print(audio_bus_get_emitters(g.b)); audio_emitter_free(g.m)"),
              "1|1|[ 0 ]|1|[  ]|");
}

}  // namespace
