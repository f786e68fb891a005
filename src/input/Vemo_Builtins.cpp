// The "Vemo.." handlers (see Vemo_Builtins.h). The host answers as a
// desktop without cloud storage, store, analytics or orientation: those
// calls read their arguments and do nothing.
#include "input/Vemo_Builtins.h"

#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Checksum.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "core/ScriptArray.h"
#include "core/Support_Stream.h"
#include "core/UTF8.h"
#include "data/Async_Request.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_Manager.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Window.h"
#include "input/IO_Main.h"
#include "linux/GLApiM.h"
#include "linux/OSServicesM.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "linux/Window_X11.h"
#include "room/Room_Draw.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"
#include "vm/Variable_BuiltIn.h"

namespace {

void Real(RValue& r, double v) { RValue_InitReal(&r, v); }

// ---- virtual keys ----------------------------------------------------------

VirtualKey* KeyOfHandle(RValue* args)
{
    // A handle is the slot number plus one, so handle 3 reads slot 2 and 0 can never name a key.
    // Zero, negative and unknown handles raise an error and give null, which is why the delete,
    // show and hide handlers test the result before they touch it.
    const int32_t handle = Arg_GetInt32(args, 0);
    VirtualKey* k = handle > 0 ? VirtualKey_Get(handle - 1) : nullptr;
    if (!k) Error_Raise("Illegal virtual key handle");
    return k;
}

void F_VirtualKeyAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
    const int32_t w = Arg_GetInt32(args, 2), h = Arg_GetInt32(args, 3), key = Arg_GetInt32(args, 4);
    // A key takes the first slot VirtualKey_FindFree offers. With none free the script gets -1,
    // which KeyOfHandle rejects if it is passed back later.
    const int slot = VirtualKey_FindFree();
    VirtualKey* k = slot >= 0 ? VirtualKey_Get(slot) : nullptr;
    if (!k) {
        Real(result, -1);
        return;
    }
    k->left = x;
    k->top = y;
    // Right and bottom are derived from the corner and the size: x 10 with w 50 stores 60. Both
    // forms are kept in the key, so code that changes one must change the other too.
    k->right = x + w;
    k->bottom = y + h;
    k->width = w;
    k->height = h;
    k->key = key;
    k->button = 0;
    k->reserved[0] = k->reserved[1] = 0;
    // Only bit 1 is set. Bit 2, the one the show and hide handlers switch, starts clear, so a new
    // key is not shown until the script asks for it.
    k->flags = 1;
    // The plus one must match the minus one in KeyOfHandle: slot 0 is answered as handle 1.
    Real(result, slot + 1);
}

void F_VirtualKeyDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    if (VirtualKey* k = KeyOfHandle(args)) VirtualKey_Free(k->slot);
}
void F_VirtualKeyShow(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    if (VirtualKey* k = KeyOfHandle(args)) k->flags |= 2;
}
void F_VirtualKeyHide(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The mask clears bit 2 alone and keeps bit 1 and the others, so a hidden key still holds its
    // slot and can be shown again.
    if (VirtualKey* k = KeyOfHandle(args)) k->flags &= uint16_t(~2u);
}

// ---- cloud -------------------------------------------------------------------

bool CloudArgsOk(int32_t argc, RValue* args)
{
    if (argc != 2) {
        Error_Raise("Illegal argument count");
        return false;
    }
    // Only the first argument has its type checked here; the callers read the second through
    // Arg_GetString.
    if (args[0].Kind() != VALUE_STRING) {
        Error_Raise("Illegal argument type");
        return false;
    }
    return true;
}

void F_CloudFileSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!CloudArgsOk(argc, args)) return;
    const std::string name = Arg_GetString(args, 0);
    (void)Arg_GetString(args, 1);
    int size = 0;
    char* data = nullptr;
    // The save area wins over the bundle when both hold the name. The content is read only to find
    // out whether the file opens, then released; a failure is logged, and the script still gets a
    // request id.
    if (SaveArea_SaveFileExists(name.c_str())) data = SaveArea_ReadSaveFile(name.c_str(), &size);
    else if (SaveArea_BundleFileExists(name.c_str())) data = SaveArea_ReadBundleFile(name.c_str(), &size);
    if (!data) g_pConsole->Output("ERROR!!! :: Failed to open file: %s\n", name.c_str());
    KN_FREE(data);
    // The host keeps no cloud copy; the id is the one its request would get.
    Real(result, AsyncRequests_NextId());
}

void F_CloudStringSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!CloudArgsOk(argc, args)) return;
    (void)Arg_GetString(args, 1);
    Real(result, AsyncRequests_NextId());
}

void F_CloudSynchronise(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The id is drawn before the platform call, so nothing that call does to the request counter
    // can change the number the script receives.
    const int32_t id = AsyncRequests_NextId();
    Platform_CloudSynchronise();
    Real(result, id);
}

// ---- URLs --------------------------------------------------------------------

bool StartsNoCase(const char* s, const char* prefix)
{
    // The walk is led by the prefix, so a text shorter than the prefix fails at its terminator and
    // an empty prefix matches everything. The casts to unsigned char are needed because tolower is
    // undefined for negative char values.
    for (; *prefix; ++s, ++prefix)
        if (!*s || std::tolower((unsigned char)*s) != std::tolower((unsigned char)*prefix)) return false;
    return true;
}

std::string FullPath(const std::string& path)
{
    char buf[PATH_MAX];
    // realpath needs a buffer of PATH_MAX bytes and an existing file. When it cannot resolve the
    // path, the path comes back as it was given.
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

void OpenUrl(const char* url)
{
    const char* colon = std::strchr(url, ':');
    if (!colon || colon - url == 1) {
        char path[PATH_MAX];
        std::string full;
        // The path buffer is read only after the lookup returned 0, since it is uninitialised
        // before that. If the save area has the name but gives no path, the bundle is still tried.
        if (SaveArea_SaveFileExists(url) && LoadSave_SavePath(path, sizeof path, url) == 0) full = FullPath(path);
        else if (SaveArea_BundleFileExists(url) && LoadSave_BundlePath(path, sizeof path, url) == 0)
            full = FullPath(path);
        // An empty path means that neither area supplied the file, so the text was neither a URL
        // nor a known file name.
        if (full.empty()) {
            Error_Raise("Protocol missing from URL. Should start with http, https, mailto etc or reference a saved or "
                        "included file.");
            return;
        }
        Platform_OpenURL(("file:/" + full).c_str());
        return;
    }
    // A text starting with "-" would reach xdg-open as an option.
    if (url[0] == '-' || StartsNoCase(url, "file:/") || StartsNoCase(url, "javascript:")) {
        // The prefixes are compared without regard to case, so "JavaScript:" is refused as well. A
        // caller's own "file:/" text stops here; local files are opened by name through the branch
        // above, which builds that prefix itself.
        Error_Raise("Requested URI protocol is not supported.");
        return;
    }
    Platform_OpenURL(url);
}

void UrlOpen(RValue& result, int32_t argc, RValue* args, bool exactlyOne)
{
    // The answer is set before the checks, so every way out, errors included, leaves 0 in the
    // result.
    Real(result, 0);
    // url_open passes true and takes exactly one argument. The extended forms need at least one,
    // and whatever follows the first is ignored.
    if (exactlyOne ? argc != 1 : argc < 1) {
        Error_Raise("Illegal argument count");
        return;
    }
    if (args[0].Kind() != VALUE_STRING) {
        Error_Raise("Illegal argument type");
        return;
    }
    const std::string url = Arg_GetString(args, 0);
    OpenUrl(url.c_str());
}

void F_UrlOpen(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { UrlOpen(r, argc, args, true); }
void F_UrlOpenExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { UrlOpen(r, argc, args, false); }
void F_UrlGetDomain(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitString(&r, "localhost"); }

void F_ShopLeaveRating(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // At most four arguments are read, each as a string, and nothing is done with them.
    for (int32_t i = 0; i < argc && i < 4; ++i) (void)Arg_GetString(args, i);
    Real(result, 0);
}

// ---- OS queries --------------------------------------------------------------

void F_GetTimer(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, double(Timing_Time())); }

void F_OsGetConfig(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    const char* c = g_GameForm.header.configName;
    // Both a null and an empty configuration name are answered as "Default", so a script never
    // sees an empty name.
    RValue_InitString(&r, c && *c ? c : "Default");
}

// Turns null into an empty string and keeps at most 2047 bytes, which bounds the driver strings
// and the device id before they enter the map.
std::string Cut(const char* s) { return std::string(s ? s : "").substr(0, 2047); }

std::string GLText(unsigned name)
{
    // glGetString needs a loaded entry point and a current context, so without GL or an open
    // window the text is empty. A null from the driver also ends up empty, through Cut.
    if (!g_GL || !g_GL->GetString || !Window_IsOpen()) return {};
    return Cut(reinterpret_cast<const char*>(g_GL->GetString(name)));
}

void F_OsGetInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    const std::string vendor = GLText(GL_VENDOR), renderer = GLText(GL_RENDERER), version = GLText(GL_VERSION);
    // Each entry is a key, a number and a string. These three carry strings, so the number is a
    // 0.0 filler; Cloud_Complete does the reverse and passes a null string for its numeric
    // entries.
    const int32_t map = DS_CreateMapFromPairs(3, "gl_vendor_string", 0.0, vendor.c_str(), "gl_renderer_string", 0.0,
                                              renderer.c_str(), "gl_version_string", 0.0, version.c_str());
    std::string id = Cut(Platform_GetDeviceId());
    while (!id.empty() && std::isspace((unsigned char)id.back())) id.pop_back();  // the id file's line end
    // The comparison follows the trimming, so a trailing line end cannot hide the "NOT YET
    // SUPPORTED" marker. When the marker is found, the map has no "udid" key at all.
    if (id != "NOT YET SUPPORTED") DS_MapAddString(map, "udid", id.c_str());
    DS_MapAddReal(map, "is64bit", 1);
    DS_SetHandle(result, kDSMap, map);
}

void F_OsGetLanguage(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_InitString(&r, Platform_GetLanguage());
}
void F_OsGetRegion(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitString(&r, "us"); }
void F_AnswerZero(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, 0); }
void F_AnswerOne(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, 1); }

// The two flags form a one-update latch. PauseEvent_Request sets the first at any time;
// PauseEvent_Update moves it into the second, which is the one scripts and PauseEvent_IsPaused
// read.
bool s_pauseRequested = false;
bool s_paused = false;

void F_OsIsPaused(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, s_paused ? 1 : 0); }

void F_OsIsNetworkConnected(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // False is stored first so that the error exit leaves a defined answer. The mode is only
    // checked for the range 0 to 3 and does not alter the result: no connection is attempted, and
    // valid calls answer true.
    RValue_InitBool(&result, false);
    if (argc >= 1) {
        const int32_t mode = Arg_GetInt32(args, 0);
        if (mode < 0 || mode > 3) {
            Error_Raise("os_is_network_connected called with unsupported attempt_connection parameter (%d)\n", mode);
            return;
        }
    }
    RValue_InitBool(&result, true);
}

void F_OsPowersaveEnable(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    Platform_PowersaveEnable(Arg_GetBool(args, 0));
}

void F_OsLockOrientation(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const double flag = Arg_GetReal(args, 0);
    // This host is always landscape; the lock goes to a host that ignores it.
    Platform_LockOrientation(flag > 0 ? 1 : 0);
    Real(result, 0);
}

void F_OsSetOrientationLock(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    (void)Arg_GetBool(args, 0);
    (void)Arg_GetBool(args, 1);
    Real(result, 0);
}

void F_AnalyticsEvent(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { (void)Arg_GetString(args, 0); }

void F_AnalyticsEventExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc >= 1) (void)Arg_GetString(args, 0);
    bool malformed = false;
    // Argument 0 is the event name, so the pairs start at 1. With five arguments the loop checks
    // (1, 2) and (3, 4); the bound i + 1 < argc keeps it from reading past the last argument.
    for (int32_t i = 1; i + 1 < argc; i += 2) {
        const uint32_t k = args[i + 1].Kind();
        const bool number = k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL;
        if (args[i].Kind() != VALUE_STRING || !number) malformed = true;
    }
    // The error is raised after the loop, so several bad pairs still give a single error.
    if (malformed) Error_Raise("malformed analytics parameter must be string, number pair");
}

// ---- display and GUI -----------------------------------------------------------

void F_DisplayGetDpiX(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, DisplayGetDpiX()); }
void F_DisplayGetDpiY(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, DisplayGetDpiY()); }

void ApplyGUI()
{
    // The projection is rebuilt at once only while the GUI is being drawn. At other times the
    // setters change just the globals.
    if (g_DrawingGUI) Room_ApplyGUIProjection();
}

void F_DisplaySetGuiSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    g_GUIWidth = float(Arg_GetInt32(args, 0));
    g_GUIHeight = float(Arg_GetInt32(args, 1));
    // A fixed size ends maximise mode and drops any offset and scale left by an earlier maximise
    // call, so the two modes do not mix.
    g_GUIMaximise = false;
    g_GUIOffsetX = g_GUIOffsetY = kGUIOffsetUnset;
    g_GUIScaleX = g_GUIScaleY = 1;
    ApplyGUI();
    Real(result, 0);
}

void F_DisplaySetGuiMaximise(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    g_GUIMaximise = true;
    g_GUIOffsetX = g_GUIOffsetY = kGUIOffsetUnset;
    g_GUIScaleX = g_GUIScaleY = 1;
    // The negative size tells GuiExtent that no size was fixed, so it measures the window instead.
    g_GUIWidth = g_GUIHeight = -1;
    // (-1, -1) asks for the unit scale; any other arguments are taken in
    // order as x scale, y scale, x offset, y offset.
    const int32_t n = argc < 4 ? argc : 4;
    float v[4] = {1, 1, 0, 0};
    for (int32_t i = 0; i < n; ++i) v[i] = Arg_GetFloat(args, i);
    // Only the values that were really passed are stored. A call with (2, 2) sets both scales and
    // leaves the offsets at kGUIOffsetUnset, which differs from passing an explicit 0, 0. With no
    // arguments, or with (-1, -1), the reset above stands unchanged.
    if (!(argc == 2 && v[0] == -1 && v[1] == -1)) {
        float* targets[4] = {&g_GUIScaleX, &g_GUIScaleY, &g_GUIOffsetX, &g_GUIOffsetY};
        for (int32_t i = 0; i < n; ++i) *targets[i] = v[i];
    }
    ApplyGUI();
    Real(result, 0);
}

double GuiExtent(float gui, int window, bool height, float scale)
{
    // A size of zero or more was fixed by the script and is used first. Otherwise the window
    // counts in maximise mode or when there is no application surface, and the surface's own size
    // counts in the remaining case.
    double w;
    if (gui >= 0) w = gui;
    else if (g_GUIMaximise || !GR_Surface_Exists(g_ApplicationSurface)) w = window;
    else w = height ? GR_Surface_GetHeight(g_ApplicationSurface) : GR_Surface_GetWidth(g_ApplicationSurface);
    // A scale of 0 is taken as 1 to avoid dividing by zero. The result drops its fraction: a 1280
    // pixel window at scale 1.5 gives 853.33, answered as 853.
    return std::trunc(w / (scale != 0 ? scale : 1));
}

void F_DisplayGetGuiWidth(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    Real(r, GuiExtent(g_GUIWidth, WindowGetWidth(), false, g_GUIScaleX));
}
void F_DisplayGetGuiHeight(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    Real(r, GuiExtent(g_GUIHeight, WindowGetHeight(), true, g_GUIScaleY));
}

void F_ApplicationGetPosition(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    int l = 0, t = 0, rt = 0, b = 0;
    GR_AppSurface_GetRect(&l, &t, &rt, &b);
    const double v[4] = {double(l), double(t), double(rt), double(b)};
    // The array order is left, top, right, bottom; scripts index it by position.
    Array_MakeReals(&result, 4, v);
}

void F_ApplicationSurfaceDrawEnable(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The argument is read as a real and must exceed 0.5 to count as on, so 0.5 itself means off.
    g_AppSurfaceDrawEnabled = Arg_GetReal(args, 0) > 0.5;
}
void F_ApplicationSurfaceEnable(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    g_AppSurfaceEnabled = Arg_GetReal(args, 0) > 0.5;
}
void F_ApplicationSurfaceIsEnabled(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    Real(r, g_AppSurfaceEnabled ? 1 : 0);
}

// ---- devices -------------------------------------------------------------------

bool DeviceArg(RValue* args, int32_t* d)
{
    *d = Arg_GetInt32(args, 0);
    // The index is stored even when it is out of range, so callers must go by the returned flag
    // before using it.
    return *d >= 0 && *d < IO_DEVICE_COUNT;
}

void F_DeviceMouseRawX(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    int32_t d;
    Real(r, DeviceArg(args, &d) ? IO_DeviceX(d) : 0);
}
void F_DeviceMouseRawY(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    int32_t d;
    Real(r, DeviceArg(args, &d) ? IO_DeviceY(d) : 0);
}
void ToGui(RValue& r, RValue* args, bool y)
{
    int32_t d;
    // An unknown device leaves the result as the caller supplied it, whereas the raw position
    // handlers answer 0.
    if (!DeviceArg(args, &d)) return;
    float gx, gy;
    IO_WindowToGUI(float(IO_DeviceX(d)), float(IO_DeviceY(d)), &gx, &gy);
    // Floor rather than truncation keeps positions left of or above the GUI origin negative: -0.5
    // becomes -1, not 0.
    Real(r, std::floor(y ? gy : gx));
}
void F_DeviceMouseXToGui(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { ToGui(r, args, false); }
void F_DeviceMouseYToGui(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { ToGui(r, args, true); }

void F_DeviceMouseCheckButton(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int d = Arg_GetInt32(args, 0), b = Arg_GetInt32(args, 1);
    // The script passes the device first and the button second, but the IO functions take the
    // button first. The swap is the same in the pressed and released handlers.
    Real(r, IO_MouseCheckButton(b, d) ? 1 : 0);
}
void F_DeviceMouseCheckButtonPressed(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int d = Arg_GetInt32(args, 0), b = Arg_GetInt32(args, 1);
    Real(r, IO_MouseCheckButtonPressed(b, d) ? 1 : 0);
}
void F_DeviceMouseCheckButtonReleased(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int d = Arg_GetInt32(args, 0), b = Arg_GetInt32(args, 1);
    Real(r, IO_MouseCheckButtonReleased(b, d) ? 1 : 0);
}
void F_DeviceMouseX(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, GR_Window_DeviceMouseX(Arg_GetInt32(args, 0)));
}
void F_DeviceMouseY(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    Real(r, GR_Window_DeviceMouseY(Arg_GetInt32(args, 0)));
}

// ---- encodings and digests -------------------------------------------------------

void F_Base64Encode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string text = Arg_GetString(args, 0);
    // Each started group of three bytes becomes four characters, plus one for the terminator: 5
    // bytes make 2 groups, so 8 + 1 = 9.
    const size_t size = (text.size() + 2) / 3 * 4 + 1;
    // The encoder takes int sizes, so a text whose encoded form would not fit in one is answered
    // with an empty string instead of a wrapped length.
    if (size > size_t(INT_MAX)) {
        RValue_InitString(&result, "");
        return;
    }
    std::vector<char> out(size);
    base64_encode(text.data(), int(text.size()), out.data(), int(size));
    RValue_InitString(&result, out.data());
}

void F_Base64Decode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string text = Arg_GetString(args, 0);
    // Four characters give at most three bytes; the extra 4 covers an incomplete last group and
    // the terminator. A text of 8 characters gets 8 / 4 * 3 + 4 = 10 bytes.
    std::vector<char> out(text.size() / 4 * 3 + 4, 0);
    const int n = base64_decode(text.c_str(), int(out.size() - 1), out.data(), true);
    // The terminator goes after the decoded bytes. A count that is zero, negative or outside the
    // buffer puts it at index 0, so a failed decode answers an empty string.
    out[n > 0 && size_t(n) < out.size() ? size_t(n) : 0] = 0;
    RValue_InitString(&result, out.data());
}

// libcrypto's tuned MD5 and SHA-1 (a third of the portable ones' time on
// long texts); the portable ones of core/Checksum stand in when it offers
// no such digest (a restricted build).
struct Digest {
    // Chooses SHA-1 over MD5 for the object's whole life; the constructor, Add and Hex must all
    // follow the same choice.
    bool sha1;
    // Stays set once an update fails, so Hex gives "" rather than the digest of only part of the
    // data.
    bool failed = false;
    // Non-null means libcrypto does the work, null means the portable context does. This is
    // settled in the constructor and must not change later, because only the chosen context has
    // been initialised.
    EVP_MD_CTX* evp = nullptr;
    MD5Context md5;
    SHA1Context sha;
    explicit Digest(bool isSha1) : sha1(isSha1)
    {
        const EVP_MD* md = sha1 ? EVP_sha1() : EVP_md5();
        // Three failures lead to the portable code: no such algorithm, no context, or an
        // initialisation that is refused. In the last case the context is freed and nulled, so the
        // test below and the destructor both see it as absent.
        evp = md ? EVP_MD_CTX_new() : nullptr;
        if (evp && EVP_DigestInit_ex(evp, md, nullptr) != 1) {
            EVP_MD_CTX_free(evp);
            evp = nullptr;
        }
        if (evp) return;
        if (sha1) SHA1Reset(&sha);
        else MD5Init(&md5);
    }
    // EVP_MD_CTX_free accepts null, so the portable case needs no test.
    ~Digest() { EVP_MD_CTX_free(evp); }
    // Copying is disabled because the object owns the libcrypto context, and two copies would free
    // it twice.
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void Add(const void* p, uint32_t n)
    {
        if (evp) failed = failed || EVP_DigestUpdate(evp, p, n) != 1;
        else if (sha1) SHA1Input(&sha, p, n);
        else MD5Update(&md5, p, n);
    }
    // The digest in lower-case hex; "" when libcrypto failed part way.
    std::string Hex()
    {
        uint8_t d[EVP_MAX_MD_SIZE];
        // SHA-1 has 20 bytes and MD5 has 16, giving 40 or 32 hex characters. A libcrypto result of
        // another length counts as a failure.
        int n = sha1 ? 20 : 16;
        if (evp) {
            unsigned int length = 0;
            // Finalising closes the context, so Hex is meant to be called once, after the last
            // Add.
            if (failed || EVP_DigestFinal_ex(evp, d, &length) != 1 || int(length) != n) return "";
        } else if (sha1) {
            SHA1Result(&sha);
            SHA1Digest(&sha, d);
        } else {
            MD5Final(&md5);
            std::memcpy(d, md5.digest, 16);
        }
        static const char kHex[] = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < n; ++i) {
            // The high half of the byte comes first: 0x3F is written as "3f".
            s += kHex[d[i] >> 4];
            s += kHex[d[i] & 15];
        }
        return s;
    }
};

void AddLarge(Digest& dg, const char* p, size_t n)
{
    while (n > 0) {
        // Digest::Add takes a 32-bit length, so longer data goes in pieces of at most 1 GiB; 2.5
        // GiB is fed as 1, 1 and 0.5. Splitting does not change a digest, and a length of zero
        // adds nothing.
        const uint32_t chunk = n > (1u << 30) ? (1u << 30) : uint32_t(n);
        dg.Add(p, chunk);
        p += chunk;
        n -= chunk;
    }
}

void DigestUtf8(RValue& result, RValue* args, bool sha1)
{
    const char* t = Arg_GetString(args, 0);
    // The bytes are hashed as stored, without the terminator.
    RValue_InitString(&result, Vemo_DigestHex(t, std::strlen(t), sha1).c_str());
}

void DigestUnicode(RValue& result, RValue* args, bool sha1)
{
    // Hashes the text as 16-bit units instead of UTF-8 bytes, so even plain ASCII gives another
    // digest than the utf8 handlers. The lambda captures nothing, which lets it act as a plain
    // function pointer; the Digest reaches it through the user pointer.
    Digest dg(sha1);
    Vemo_TextToUnits(
        Arg_GetString(args, 0),
        [](void* user, const uint8_t* bytes, uint32_t n) { static_cast<Digest*>(user)->Add(bytes, n); }, &dg);
    RValue_InitString(&result, dg.Hex().c_str());
}

void DigestFile(RValue& result, RValue* args, bool sha1)
{
    // Set first so that a file that is missing or cannot be read answers an empty string.
    RValue_InitString(&result, "");
    const std::string name = Arg_GetString(args, 0);
    Digest dg(sha1);
    // The save area first, then the bundle; both read whole.
    int size = 0;
    char* data = nullptr;
    if (SaveArea_SaveFileExists(name.c_str())) data = SaveArea_ReadSaveFile(name.c_str(), &size);
    else if (SaveArea_BundleFileExists(name.c_str())) data = SaveArea_ReadBundleFile(name.c_str(), &size);
    if (!data) return;
    AddLarge(dg, data, size_t(size > 0 ? size : 0));
    // The digest has taken in all the bytes by now, so the buffer can be released before the hex
    // text is made.
    KN_FREE(data);
    RValue_InitString(&result, dg.Hex().c_str());
}

void F_Md5StringUtf8(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestUtf8(r, args, false); }
void F_Md5StringUnicode(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestUnicode(r, args, false); }
void F_Md5File(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestFile(r, args, false); }
void F_Sha1StringUtf8(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestUtf8(r, args, true); }
void F_Sha1StringUnicode(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestUnicode(r, args, true); }
void F_Sha1File(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DigestFile(r, args, true); }

// ---- the OS variables ------------------------------------------------------------

double OSVersion()
{
    // The platform is asked once, on the first call, and later calls reuse that value.
    static const double v = Platform_GetOSVersion();
    return v;
}
void BrowserSize(int* w, int* h)
{
    *w = Window_IsOpen() ? WindowGetWidth() : 0;
    *h = Window_IsOpen() ? WindowGetHeight() : 0;
}

// Maps script names to handlers, and is the only route to most functions above, since they are
// local to this unit. Several names may share one handler: both spellings of maximise,
// url_open_full with url_open_ext, and the fixed answers for permissions, tilt and keypad.
const BuiltinImpl kVemoBuiltinsImpls[] = {
    {"virtual_key_add", F_VirtualKeyAdd},
    {"virtual_key_delete", F_VirtualKeyDelete},
    {"virtual_key_show", F_VirtualKeyShow},
    {"virtual_key_hide", F_VirtualKeyHide},
    {"cloud_file_save", F_CloudFileSave},
    {"cloud_string_save", F_CloudStringSave},
    {"cloud_synchronise", F_CloudSynchronise},
    {"url_open", F_UrlOpen},
    {"url_open_ext", F_UrlOpenExt},
    {"url_open_full", F_UrlOpenExt},
    {"url_get_domain", F_UrlGetDomain},
    {"shop_leave_rating", F_ShopLeaveRating},
    {"get_timer", F_GetTimer},
    {"os_get_config", F_OsGetConfig},
    {"os_get_info", F_OsGetInfo},
    {"os_get_language", F_OsGetLanguage},
    {"os_get_region", F_OsGetRegion},
    {"os_request_permission", F_AnswerZero},
    {"os_check_permission", F_AnswerZero},
    {"code_is_compiled", F_AnswerZero},
    {"os_is_paused", F_OsIsPaused},
    {"window_has_focus", F_AnswerOne},
    {"os_is_network_connected", F_OsIsNetworkConnected},
    {"os_powersave_enable", F_OsPowersaveEnable},
    {"os_lock_orientation", F_OsLockOrientation},
    {"os_set_orientation_lock", F_OsSetOrientationLock},
    {"analytics_event", F_AnalyticsEvent},
    {"analytics_event_ext", F_AnalyticsEventExt},
    {"display_get_dpi_x", F_DisplayGetDpiX},
    {"display_get_dpi_y", F_DisplayGetDpiY},
    {"display_set_gui_size", F_DisplaySetGuiSize},
    {"display_set_gui_maximise", F_DisplaySetGuiMaximise},
    {"display_set_gui_maximize", F_DisplaySetGuiMaximise},
    {"display_get_gui_width", F_DisplayGetGuiWidth},
    {"display_get_gui_height", F_DisplayGetGuiHeight},
    {"application_get_position", F_ApplicationGetPosition},
    {"application_surface_draw_enable", F_ApplicationSurfaceDrawEnable},
    {"application_surface_enable", F_ApplicationSurfaceEnable},
    {"application_surface_is_enabled", F_ApplicationSurfaceIsEnabled},
    {"device_mouse_raw_x", F_DeviceMouseRawX},
    {"device_mouse_raw_y", F_DeviceMouseRawY},
    {"device_mouse_x_to_gui", F_DeviceMouseXToGui},
    {"device_mouse_y_to_gui", F_DeviceMouseYToGui},
    {"device_get_tilt_x", F_AnswerZero},
    {"device_get_tilt_y", F_AnswerZero},
    {"device_get_tilt_z", F_AnswerZero},
    {"device_is_keypad_open", F_AnswerZero},
    {"Vemo_IsKeypadOpen", F_AnswerZero},
    {"device_mouse_check_button", F_DeviceMouseCheckButton},
    {"device_mouse_check_button_pressed", F_DeviceMouseCheckButtonPressed},
    {"device_mouse_check_button_released", F_DeviceMouseCheckButtonReleased},
    {"device_mouse_x", F_DeviceMouseX},
    {"device_mouse_y", F_DeviceMouseY},
    {"base64_encode", F_Base64Encode},
    {"base64_decode", F_Base64Decode},
    {"md5_string_utf8", F_Md5StringUtf8},
    {"md5_string_unicode", F_Md5StringUnicode},
    {"md5_file", F_Md5File},
    {"sha1_string_utf8", F_Sha1StringUtf8},
    {"sha1_string_unicode", F_Sha1StringUnicode},
    {"sha1_file", F_Sha1File},
};

}  // namespace

void PauseEvent_Request() { s_pauseRequested = true; }

void PauseEvent_Update()
{
    // Meant to run once per frame. A request makes the pause visible until the next update, which
    // clears it unless another request came in between; repeated requests within one frame count
    // as one.
    if (s_pauseRequested) {
        g_pConsole->Output("Pause event has been registered for this frame\n");
        s_paused = true;
        s_pauseRequested = false;
    } else if (s_paused) {
        g_pConsole->Output("Pause event has been unregistered\n");
        s_paused = false;
    }
}

bool PauseEvent_IsPaused() { return s_paused; }

void Cloud_Complete(int32_t id, int32_t status, const char* buffer, int32_t size, int32_t offset)
{
    // strnlen stops at the given size, so the buffer needs no terminator. A null buffer or a size
    // of zero or less gives an empty text.
    const std::string all = buffer ? std::string(buffer, strnlen(buffer, size_t(size > 0 ? size : 0))) : "";
    g_pConsole->Output("CloudFuncAsync. nDownloadBufferSize: %d. nDownloadOffset: %d. Buffer: %s.\n", size, offset,
                       all.c_str());
    // The offset splits the buffer into a description and the payload after it: "savedDATA" with
    // offset 5 gives "saved" and "DATA". It is clamped to the text, so a negative offset leaves
    // the description empty and one past the end leaves the payload empty.
    const size_t cut = offset < 0 ? 0 : (size_t(offset) < all.size() ? size_t(offset) : all.size());
    const std::string description = all.substr(0, cut), text = all.substr(cut);
    const int32_t map = DS_CreateMapFromPairs(2, "id", double(id), nullptr, "status", double(status), nullptr);
    // The status decides which keys exist: negative gives errorString only, zero gives
    // resultString and description, and positive gives description without a result. Readers
    // should test the status before asking for a text.
    if (status < 0) DS_MapAddString(map, "errorString", text.c_str());
    if (status == 0) DS_MapAddString(map, "resultString", text.c_str());
    if (status >= 0) DS_MapAddString(map, "description", description.c_str());
    AsyncEvent_PostMap(map, 67);
}

std::string Vemo_DigestHex(const void* data, size_t n, bool sha1)
{
    Digest dg(sha1);
    // The length is explicit, so the data may contain zero bytes.
    AddLarge(dg, static_cast<const char*>(data), n);
    return dg.Hex();
}

void Vemo_TextToUnits(const char* utf8, void (*sink)(void*, const uint8_t*, uint32_t), void* user)
{
    // Units are gathered here to spare the sink a call for every character. Each one adds two
    // bytes and the size is even, so the count meets 1024 exactly, after 512 units, and never
    // steps over it.
    uint8_t buf[1024];
    uint32_t n = 0;
    auto put = [&](uint32_t unit) {
        // The low byte goes first whatever the host's byte order, so U+00E9 is always E9 00 and
        // digests agree between machines.
        buf[n++] = uint8_t(unit & 0xFF);
        buf[n++] = uint8_t((unit >> 8) & 0xFF);
        if (n == sizeof buf) {
            sink(user, buf, n);
            n = 0;
        }
    };
    const char* p = utf8 ? utf8 : "";
    while (*p) {
        const uint32_t c = UTF8_DecodeChar(&p);
        put(c & 0xFFFF);
        // A code point above U+FFFF is written as its low half and then its high half, not as a
        // surrogate pair: U+1F600 becomes the bytes 00 F6 01 00.
        if (c >= 0x10000) put(c >> 16);
    }
    // Delivers the unfinished last block. A null or empty text never reaches the sink, so a digest
    // over it is that of no data.
    if (n) sink(user, buf, n);
}

void VemoOS_ProvideBuiltins()
{
    // These hooks let other parts of the program reach the version and size functions, which are
    // local to this unit, and request a pause.
    g_OSVariableHooks.osVersion = OSVersion;
    g_OSVariableHooks.browserSize = BrowserSize;
    g_RunnerHooks.pauseEventRequest = PauseEvent_Request;
    Builtin_Provide(kVemoBuiltinsImpls);
}
