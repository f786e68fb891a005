// The shader and texture-stage builtins that open the "Shaders.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
// The handlers address the shader table and selection of graphics/Shader.
#include <cstring>
#include <vector>

#include "core/Code_Function.h"
#include "game/Run_Functions.h"
#include "core/Args.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/BinaryBufferView.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Shader.h"

// Lets scripts select shaders, set uniforms, bind textures to stages and ask for texel sizes. A
// selection goes in two steps: Shader_Select records it, and Shader_Apply runs once
// g_ShaderChanged is set. The uniform setters share one order: read and check the arguments, flush
// and apply through BeforeSetter, then hand plain values to Graphics. Handlers that raise an error
// also return at once, so nothing after the error runs on bad input. The handlers are joined to
// the registered names through kFunctionShaderImpls at the end.
void Shader_RegisterBuiltins() {
    // A name here needs the same spelling in kFunctionShaderImpls, since the two tables are joined
    // by name and not by position.
    static const BuiltinRow kRows[] = {
        {"shader_set", 1}, {"shader_get_name", 1}, {"shader_reset", 1}, {"shader_current", 0},
        {"shader_get_uniform", 2}, {"shader_get_sampler_index", 2}, {"shader_set_uniform_i", -1},
        {"shader_set_uniform_i_array", 2}, {"shader_set_uniform_f", -1}, {"shader_set_uniform_f_array", 2},
        {"shader_set_uniform_f_buffer", 4}, {"shader_set_uniform_matrix", 1},
        {"shader_set_uniform_matrix_array", 2}, {"shader_is_compiled", 1}, {"shaders_are_supported", 0},
        {"texture_set_stage", 2}, {"texture_get_texel_width", 1}, {"texture_get_texel_height", 1},
    };
    Builtin_RegisterRows(kRows);
}


namespace {

// Calls are padded to the registered count, so args[0 .. count-1] exist.
#define KN_SH_ARGS [[maybe_unused]] RValue &result, CInstance *, CInstance *, [[maybe_unused]] int32_t argc, \
                   [[maybe_unused]] RValue *args

// The shader named by argument 0, or null after "Illegal shader handle".
CShader* ShaderArg(const RValue* args) {
    // Callers test the result for null themselves and return, so none of them uses a shader after
    // the error.
    CShader* s = Shader_Get(Arg_GetInt32(args, 0));
    if (!s) Error_Raise("Illegal shader handle");
    return s;
}

// A selection made by Shader_Select takes effect here. With no change pending the call costs only
// the test.
void ApplyIfChanged() {
    if (g_ShaderChanged) Shader_Apply();
}

// Flush, then apply a pending selection: what every uniform setter does first.
void BeforeSetter() {
    // The flush comes first so that geometry batched so far is drawn with the old shader and
    // uniform values. Applied the other way round, earlier draws would pick up the new state.
    Graphics::Flush();
    ApplyIfChanged();
}

void F_ShaderSet(KN_SH_ARGS) {
    const int h = Arg_GetInt32(args, 0);
    CShader* s = nullptr;
    // Handle -1 means no shader and leaves s null. Any other handle has to name a shader; if it
    // does not, the present selection stays as it was.
    if (h != -1) {
        s = Shader_Get(h);
        if (!s) {
            Error_Raise("Illegal shader handle");
            return;
        }
    }
    Shader_Select(s);
    ApplyIfChanged();
}

void F_ShaderGetName(KN_SH_ARGS) {
    const int h = Arg_GetInt32(args, 0);
    // Tested before the name is read. Here -1 is not special: it goes through the same existence
    // test as any other handle.
    if (!Shader_Exists(h)) {
        Error_Raise("Illegal shader index %d", h);
        return;
    }
    RValue_InitString(&result, Shader_GetName(h));
}

void F_ShaderReset(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    // Drawn out before the selection is dropped, so batched geometry still uses the shader it was
    // issued under.
    Graphics::Flush();
    Shader_Select(nullptr);
    ApplyIfChanged();
}

void F_ShaderCurrent(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    int h = -1;
    // The selection is held as a pointer, so its handle is found by searching the table. It
    // reports g_ShaderPending, the recorded selection, and gives -1 when that is null.
    for (int i = 0; g_ShaderPending && i < Shader_Count(); ++i)
        if (Shader_Get(i) == g_ShaderPending) h = i;
    RValue_InitReal(&result, h);
}

void F_ShaderGetUniform(KN_SH_ARGS) {
    // The result is set to -1 first, so an illegal shader handle leaves -1 behind and not an unset
    // value.
    RValue_InitReal(&result, -1);
    CShader* s = ShaderArg(args);
    if (!s) return;
    RValue_InitReal(&result, Graphics::ShaderGetUniform(s, Arg_GetString(args, 1)));
}

void F_ShaderGetSamplerIndex(KN_SH_ARGS) {
    // As in F_ShaderGetUniform, -1 is in place before anything can fail.
    RValue_InitReal(&result, -1);
    CShader* s = ShaderArg(args);
    if (!s) return;
    RValue_InitReal(&result, Graphics::ShaderGetSamplerIndex(s, Arg_GetString(args, 1)));
}

// Up to four components after the uniform handle, read as reals.
void ReadComponents(int32_t argc, const RValue* args, float v[4], int* count) {
    *count = argc - 1 > 4 ? 4 : (argc - 1 < 0 ? 0 : argc - 1);
    // Unused slots become 0, so the setters can pass all four. With argc 3 there are two
    // components: count is 2 and v is {first, second, 0, 0}. Arguments past the fifth are ignored.
    for (int i = 0; i < 4; ++i) v[i] = i < *count ? float(Arg_GetReal(args, i + 1)) : 0.0f;
}

void F_ShaderSetUniformI(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // This builtin is registered with -1, so there is no fixed count to pad to and args[0] may be
    // absent.
    if (argc < 1) return;
    const int u = Arg_GetInt32(args, 0);
    float v[4];
    int n;
    ReadComponents(argc, args, v, &n);
    // Integer components: truncated reals (the back end truncates them).
    BeforeSetter();
    Graphics::ShaderSetUniformI(u, n, v[0], v[1], v[2], v[3]);
}

void F_ShaderSetUniformF(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    const int u = Arg_GetInt32(args, 0);
    float v[4];
    int n;
    // Every argument is converted before BeforeSetter, so the flush and the apply come directly
    // ahead of the uniform call.
    ReadComponents(argc, args, v, &n);
    BeforeSetter();
    Graphics::ShaderSetUniformF(u, n, v[0], v[1], v[2], v[3]);
}

// The array argument of the array setters, or null after the error.
ScriptArray* ArrayArg(const RValue* args, int minimum) {
    // The kind is tested before pArray is read, and the pointer before its length. The minimum is
    // 1 for plain arrays and 16 where a whole matrix is needed.
    if (args[1].Kind() != VALUE_ARRAY || !args[1].pArray) {
        Error_Raise("Illegal argument type");
        return nullptr;
    }
    ScriptArray* a = args[1].pArray;
    if (a->length < minimum) {
        Error_Raise("Illegal array count");
        return nullptr;
    }
    return a;
}

void F_ShaderSetUniformIArray(KN_SH_ARGS) {
    ScriptArray* a = ArrayArg(args, 1);
    if (!a) return;
    const int u = Arg_GetInt32(args, 0);
    std::vector<int> v(size_t(a->length));
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    for (int32_t i = 0; i < a->length; ++i) v[size_t(i)] = int(int64_t(RValue_ToReal(&a->items[i])));
    BeforeSetter();
    Graphics::ShaderSetUniformIArray(u, int(v.size()), v.data());
}

void F_ShaderSetUniformFArray(KN_SH_ARGS) {
    ScriptArray* a = ArrayArg(args, 1);
    if (!a) return;
    const int u = Arg_GetInt32(args, 0);
    // Script values are converted into a packed float block, the form the back end takes; the
    // array's length becomes the element count.
    std::vector<float> v(size_t(a->length));
    for (int32_t i = 0; i < a->length; ++i) v[size_t(i)] = float(RValue_ToReal(&a->items[i]));
    BeforeSetter();
    Graphics::ShaderSetUniformFArray(u, int(v.size()), v.data());
}

// count floats peeked at offset of a binary buffer; the range is checked in
// 64 bits, so no offset and count can reach outside the buffer.
void F_ShaderSetUniformFBuffer(KN_SH_ARGS) {
    const int u = Arg_GetInt32(args, 0);
    const int32_t index = Arg_GetRefValidated(args, 1, REFTYPE_BUFFER, nullptr, true, false);
    const int32_t offset = Arg_GetInt32(args, 2), count = Arg_GetInt32(args, 3);
    BinaryBufferView view;
    // view is filled by the lookup, so its data and size are used only after this test passes.
    if (!Graphics_LookupBinaryBuffer(index, &view) || !view.data) {
        Error_Raise("Illegal Buffer Index %d", index);
        return;
    }
    if (offset < 0) {
        Error_Raise("Illegal Buffer Offset %d", offset);
        return;
    }
    // Offset is in bytes and count in floats of 4 bytes. In a 64-byte buffer, offset 48 allows
    // count 4 (48 + 16 = 64), while count 5 needs 68 and is refused. A count of 0 is an error too.
    if (count <= 0 || int64_t(offset) + 4 * int64_t(count) > view.size) {
        Error_Raise("Illegal Buffer Count %d. Trying to read outside of the buffer.", count);
        return;
    }
    std::vector<float> v(static_cast<size_t>(count));
    // Copied bytewise, so the offset need not be a multiple of 4; reading through a float pointer
    // would require that alignment.
    std::memcpy(v.data(), view.data + offset, size_t(count) * 4);
    BeforeSetter();
    Graphics::ShaderSetUniformFArray(u, count, v.data());
}

void F_ShaderSetUniformMatrix(KN_SH_ARGS) {
    const int u = Arg_GetInt32(args, 0);
    BeforeSetter();
    float world[16];
    // The script passes no matrix: the one sent is read from the graphics state, after the pending
    // shader has been applied.
    Graphics::GetMatrix(2, world);
    Graphics::ShaderSetUniformMatrix(u, 1, world);
}

void F_ShaderSetUniformMatrixArray(KN_SH_ARGS) {
    ScriptArray* a = ArrayArg(args, 16);
    if (!a) return;
    const int u = Arg_GetInt32(args, 0);
    // Only whole matrices are sent. An array of 40 gives count 2 and uses the first 32 values. The
    // minimum of 16 in ArrayArg keeps count at 1 or more.
    const int count = a->length / 16;
    std::vector<float> v(size_t(count) * 16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(RValue_ToReal(&a->items[i]));
    BeforeSetter();
    Graphics::ShaderSetUniformMatrix(u, count, v.data());
}

void F_ShaderIsCompiled(KN_SH_ARGS) {
    RValue_InitReal(&result, 0);
    CShader* s = ShaderArg(args);
    if (!s) return;
    // A shader counts as compiled when it carries no error text. An illegal handle keeps the 0
    // stored above.
    RValue_InitReal(&result, s->errorText ? 0 : 1);
}

void F_ShadersAreSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, Graphics::SupportsShaders() ? 1 : 0);
}

// The texture a texture argument names: -1 none; a texture id; or a page
// entry whose page is used. *entry tells an entry from an id.
int TextureArg(const RValue* args, int i, bool* isEntry) {
    const TPageEntry* entry = nullptr;
    // entry stays null unless the reference resolves to a page entry, which is how the two cases
    // are told apart.
    const int id = GR_Texture_ResolveReference(Arg_GetNumberOrPtr(args, i), &entry);
    *isEntry = entry != nullptr;
    return id;
}

void F_TextureSetStage(KN_SH_ARGS) {
    const int stage = Arg_GetInt32(args, 0);
    bool isEntry;
    const int id = TextureArg(args, 1, &isEntry);
    Graphics::Flush();
    // Stages run from 0 to 7; others are ignored without an error, though the batch has been
    // flushed by then.
    if (stage < 0 || stage >= 8) return;
    const bool ready = id >= 0 && GR_Texture_IsReady(id, false, false, false, true);
    // A page entry whose page is not ready leaves the stage unchanged. A plain id that is not
    // ready, or -1, goes on and clears the stage with a null texture.
    if (isEntry && !ready) return;
    TextureTableEntry* e = ready ? GR_Texture_Get(id, false, false, false, true) : nullptr;
    Graphics::SetTexture(stage, e ? e->texture : nullptr);
}

float TexelSize(const RValue* args, bool height) {
    bool isEntry;
    const int id = TextureArg(args, 0, &isEntry);
    // 1.0 is the answer for no texture, one that is not ready or one without a table entry. For a
    // page entry the figure is that of its whole page, not of the entry's own area.
    if (id < 0 || !GR_Texture_IsReady(id, false, false, false, true)) return 1.0f;
    TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
    if (!e) return 1.0f;
    return height ? e->invTexHeight : e->invTexWidth;
}

void F_TextureGetTexelWidth(KN_SH_ARGS) { RValue_InitReal(&result, TexelSize(args, false)); }
void F_TextureGetTexelHeight(KN_SH_ARGS) { RValue_InitReal(&result, TexelSize(args, true)); }

const BuiltinImpl kFunctionShaderImpls[] = {
    {"shader_set", F_ShaderSet},
    {"shader_get_name", F_ShaderGetName},
    {"shader_reset", F_ShaderReset},
    {"shader_current", F_ShaderCurrent},
    {"shader_get_uniform", F_ShaderGetUniform},
    {"shader_get_sampler_index", F_ShaderGetSamplerIndex},
    {"shader_set_uniform_i", F_ShaderSetUniformI},
    {"shader_set_uniform_i_array", F_ShaderSetUniformIArray},
    {"shader_set_uniform_f", F_ShaderSetUniformF},
    {"shader_set_uniform_f_array", F_ShaderSetUniformFArray},
    {"shader_set_uniform_f_buffer", F_ShaderSetUniformFBuffer},
    {"shader_set_uniform_matrix", F_ShaderSetUniformMatrix},
    {"shader_set_uniform_matrix_array", F_ShaderSetUniformMatrixArray},
    {"shader_is_compiled", F_ShaderIsCompiled},
    {"shaders_are_supported", F_ShadersAreSupported},
    {"texture_set_stage", F_TextureSetStage},
    {"texture_get_texel_width", F_TextureGetTexelWidth},
    {"texture_get_texel_height", F_TextureGetTexelHeight},
};

}  // namespace

void Shader_ProvideBuiltins() { Builtin_Provide(kFunctionShaderImpls); }
