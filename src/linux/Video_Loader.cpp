// Opens the FFmpeg shared libraries with dlopen (they are never linked) and
// resolves the player's entry points, checking that each library's major
// version is the one the runner was built against: record layouts differ
// between major versions.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "linux/Video.h"
#include "linux/Video_Internal.h"

// Stays all null until Video_LoadLibraries succeeds, which copies a complete table into it in one
// assignment. The player calls FFmpeg only through these pointers, so a load must succeed before a
// VideoPlayer is opened.
AVApi g_AV;

namespace {

// The position in this list is the library index of the KN_AV_SYMBOLS entries, and kWords, kMajors
// and s_handles share it. Reordering one means reordering all of them. The numbers in the names
// have to move together with the FFmpeg headers, or the version check refuses the library.
const char* const kDefaultNames[5] = {"libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libswscale.so.6",
                                      "libswresample.so.4"};
const char* const kWords[5] = {"avcodec", "avformat", "avutil", "swscale", "swresample"};
const unsigned kMajors[5] = {LIBAVCODEC_VERSION_MAJOR, LIBAVFORMAT_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR,
                             LIBSWSCALE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MAJOR};

bool s_loaded = false;
void* s_handles[5] = {};
// Kept apart from s_names so that an empty custom list, which makes every library missing, differs
// from having no custom list.
bool s_customNames = false;
std::vector<std::string> s_names;

std::string Unavailable(const std::string& what) { return what + " - video playback not available"; }

}  // namespace

void Video_SetLibraryNames(const std::vector<std::string>* names) {
    s_customNames = names != nullptr;
    s_names = names ? *names : std::vector<std::string>();
    // The handles stay open (the libraries stay loaded); only the table is forgotten.
    s_loaded = false;
    g_AV = AVApi();
}

bool Video_LoadLibraries(std::string* error) {
    if (s_loaded) return true;
    for (int i = 0; i < 5; ++i) {
        const char* name = kDefaultNames[i];
        if (s_customNames) name = (size_t)i < s_names.size() ? s_names[(size_t)i].c_str() : nullptr;
        // RTLD_NOW binds the library's own undefined symbols at once, so a broken installation
        // fails here and not in the middle of playback.
        void* h = name ? dlopen(name, RTLD_NOW) : nullptr;
        if (!h) {
            *error = Unavailable(std::string("Cannot load ") + kWords[i]);
            return false;
        }
        s_handles[i] = h;
    }
    // Filled locally so that a missing symbol or a wrong version leaves g_AV as it was; s_loaded
    // stays false and the next call tries again.
    AVApi api;
#define KN_AV_RESOLVE(lib, word, name)                                                                  \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(s_handles[lib], #name));                     \
    if (!api.name) {                                                                                   \
        *error = Unavailable("Cannot find symbol " #name " in " #word);                                \
        return false;                                                                                  \
    }
    KN_AV_SYMBOLS(KN_AV_RESOLVE)
    KN_AV_EXTRA_SYMBOLS(KN_AV_RESOLVE)
#undef KN_AV_RESOLVE
    const unsigned versions[5] = {api.avcodec_version(), api.avformat_version(), api.avutil_version(),
                                  api.swscale_version(), api.swresample_version()};
    // FFmpeg packs a version as major, minor and micro with the major from bit 16 up: 59 * 65536
    // plus the lower parts shifts down to 59.
    for (int i = 0; i < 5; ++i)
        if ((versions[i] >> 16) != kMajors[i]) {
            *error = Unavailable(std::string("Cannot load ") + kWords[i]);
            return false;
        }
    g_AV = api;
    s_loaded = true;
    return true;
}
