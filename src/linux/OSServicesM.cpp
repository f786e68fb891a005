// The Linux side of the small OS services the builtins call: opening a URL,
// the machine id, OS version and language, environment variables.
#include "linux/OSServicesM.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

#include "core/MemoryManager.h"

namespace {
std::string* s_deviceId = nullptr;
char s_language[3] = "en";

bool ReadSmallFile(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[257];
    size_t n = std::fread(buf, 1, 256, f);
    std::fclose(f);
    out.assign(buf, n);
    return true;
}
}  // namespace

void Platform_OpenURL(const char* url) {
    if (!url) return;
    // Fork twice and reap the middle child at once, so no zombie is left
    // behind and the runner never waits for the browser.
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            char* argv[] = {const_cast<char*>("/usr/bin/xdg-open"), const_cast<char*>(url), nullptr};
            execvp(argv[0], argv);
        }
        _exit(0);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

const char* Platform_GetDeviceId() {
    if (!s_deviceId) {
        std::string id;
        if (!ReadSmallFile("/etc/machine-id", id) && !ReadSmallFile("/var/lib/dbus/machine-id", id))
            id = "NOT YET SUPPORTED";
        s_deviceId = new std::string(id);
    }
    return s_deviceId->c_str();
}

double Platform_GetOSVersion() {
    FILE* p = popen("lsb_release -r 2>/dev/null", "r");
    if (!p) return -1.0;
    char line[257] = "";
    char last[257] = "";
    bool any = false;
    while (std::fgets(line, sizeof line, p)) {
        std::memcpy(last, line, sizeof last);
        any = true;
    }
    int status = pclose(p);
    // A shell that ran but found no lsb_release is the same as not running it.
    if (!any || status != 0) return -1.0;
    const char* s = last;
    while (*s && static_cast<unsigned char>(*s) > '9') ++s;
    return std::atof(s);
}

const char* Platform_GetLanguage() {
    // The name setlocale(LC_ALL, "") would take, without switching the
    // process to it (which would change the decimal point of every number
    // the runner prints or parses).
    locale_t probe = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (probe) {
        freelocale(probe);
        const char* name = nullptr;
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) {
                name = v;
                break;
            }
        }
        if (!name) name = "C";
        s_language[0] = name[0];
        s_language[1] = name[0] ? name[1] : 0;
        s_language[2] = 0;
    }
    return s_language;
}

const char* Platform_GetRegion() { return "us"; }
int Platform_GetDeviceType() { return -1; }

char* Platform_GetEnv(const char* name) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (!v) return nullptr;
    size_t n = std::strlen(v) + 1;
    char* s = static_cast<char*>(KN_ALLOC(n));
    if (s) std::memcpy(s, v, n);
    return s;
}

int Platform_GetFileAttributes(const char*) { return 0; }
char* Platform_GetOpenFileName(const char*, const char*, const char*, const char*) { return nullptr; }
char* Platform_GetSaveFileName(const char*, const char*, const char*, const char*) { return nullptr; }
int DisplayGetOrientation() { return 0; }
bool Window_GetShowBorder() { return true; }
const char* Platform_GetGameFileOverride() { return nullptr; }
bool Platform_ShowStartupSplash() { return false; }

void Platform_LockOrientation(int) {}
void Platform_PowersaveEnable(bool) {}
void Platform_CloudSynchronise() {}
void Window_SetShowBorder(bool) {}
void Window_SetMinWidth(int) {}
void Window_SetMaxWidth(int) {}
void Window_SetMinHeight(int) {}
void Window_SetMaxHeight(int) {}
void Platform_GameChangeHook() {}
void Platform_PauseEventHook() {}
void Platform_FunctionsInit() {}
void Platform_FunctionsShutdown() {}
void Platform_DialogHook() {}
void Platform_ProcessMessages() {}
void Platform_StepHook() {}
void Platform_InitModulesHook() {}
void Platform_ErrorHook() {}
void Window_Finalise() {}
