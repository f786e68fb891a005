// External functions (external_define, external_call, external_free) bind a
// function of a native library by name at run time and call it; the
// extension queries read the packages the game file declares. A library is
// never loaded from the save area: scripts and downloads write there.
#include "builtins/Function_External.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "linux/NativeLib.h"
#include "linux/Support_FileM.h"
#include "data/Extension_Main.h"

namespace {

constexpr int32_t kMaxExternalArgs = 16;
constexpr int32_t kMaxStringArgsCount = 4;  // beyond this many arguments, reals only

// The canonical folder of a path's directory part ("" when it has none or
// it does not exist).
std::string CanonicalFolder(const std::string& path) {
    char buf[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), buf)) return std::string();
    std::string s = buf;
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

}  // namespace

bool External_IsInSaveArea(const char* name) {
    if (!name) return false;
    const char* slash = std::strrchr(name, '/');
    if (!slash) return false;  // a bare name goes to the system loader's search
    std::string save = CanonicalFolder(Platform_GetSavePrefix());
    if (save.empty()) return false;
    std::string folder = CanonicalFolder(slash == name ? std::string("/") : std::string(name, size_t(slash - name)));
    return !folder.empty() && folder.compare(0, save.size(), save) == 0;
}

namespace {

void F_ExternalDefine(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&r, -1);
    if (argc < 5) {
        Error_Raise("Wrong number of arguments to external_define()");
        return;
    }
    int32_t n = Arg_GetInt32(args, 4);
    if (n < 0 || argc != n + 5) {
        Error_Raise("Wrong number of arguments to external_define()");
        return;
    }
    if (n > kMaxExternalArgs) {
        Error_Raise("DLL functions can have at most 16 arguments");
        return;
    }
    int32_t kinds[kMaxExternalArgs] = {};
    bool anyString = false;
    for (int32_t i = 0; i < n; ++i) {
        int32_t type = Arg_GetInt32(args, 5 + i);
        kinds[i] = type == 1 ? 1 : 0;
        anyString = anyString || type != 0;
    }
    if (n > kMaxStringArgsCount && anyString) {
        Error_Raise("DLL functions with more than 4 arguments cannot have string arguments");
        return;
    }
    std::string library = Arg_GetString(args, 0);
    std::string function = Arg_GetString(args, 1);
    int32_t callType = Arg_GetInt32(args, 2);
    int32_t resultType = Arg_GetInt32(args, 3) == 1 ? 1 : 0;
    int id = -1;
    if (!External_IsInSaveArea(library.c_str()))
        id = Extension_BindNativeFunction(library.c_str(), function.c_str(), callType, n, kinds, resultType);
    if (id < 0) {
        Error_Raise("Error defining an external function.");
        return;
    }
    RValue_InitReal(&r, id);
}

void F_ExternalCall(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (argc < 1) return;
    int32_t id = Arg_GetInt32(args, 0);
    if (id < 0) {
        RValue_InitReal(&r, -1);
        return;
    }
    Extension_CallNative(self, other, id, argc - 1, args + 1, &r);
}

void F_ExternalFree(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc > 0) Extension_UnloadLibrary(Arg_GetString(args, 0));
}

// The package named by argument 0 after the builtin's count check; -1 when
// the count is wrong or no package has the name.
int32_t PackageArg(const char* builtin, int32_t want, int32_t argc, RValue* args) {
    if (argc != want) {
        Error_Raise("%s() - requires %s to be passed in", builtin, want == 1 ? "one argument" : "two arguments");
        return -1;
    }
    return Extension_FindPackage(Arg_GetString(args, 0));
}

// A one-argument query of a package; the result stays undefined for an unknown one.
void QueryPackage(const char* builtin, void (*query)(int32_t, RValue*), RValue& r, int32_t argc, RValue* args) {
    int32_t p = PackageArg(builtin, 1, argc, args);
    if (p >= 0) query(p, &r);
}

void F_ExtensionExists(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&r, PackageArg("extension_exists", 1, argc, args) >= 0 ? 1 : 0);
}
void F_ExtensionGetVersion(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QueryPackage("extension_get_version", Extension_GetVersion, r, argc, args);
}
void F_ExtensionGetOptions(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QueryPackage("extension_get_options", Extension_GetOptions, r, argc, args);
}
void F_ExtensionGetOptionCount(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QueryPackage("extension_get_option_count", Extension_GetOptionCount, r, argc, args);
}
void F_ExtensionGetOptionNames(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    QueryPackage("extension_get_option_names", Extension_GetOptionNames, r, argc, args);
}
void F_ExtensionGetOptionValue(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    int32_t p = PackageArg("extension_get_option_value", 2, argc, args);
    if (p >= 0) Extension_GetOptionValue(p, Arg_GetString(args, 1), &r);
}

const BuiltinImpl kFunctionExternalImpls[] = {
    {"external_define", F_ExternalDefine},
    {"external_call", F_ExternalCall},
    {"external_free", F_ExternalFree},
    {"extension_exists", F_ExtensionExists},
    {"extension_get_version", F_ExtensionGetVersion},
    {"extension_get_options", F_ExtensionGetOptions},
    {"extension_get_option_count", F_ExtensionGetOptionCount},
    {"extension_get_option_names", F_ExtensionGetOptionNames},
    {"extension_get_option_value", F_ExtensionGetOptionValue},
};

}  // namespace

void External_ProvideBuiltins() { Builtin_Provide(kFunctionExternalImpls); }
