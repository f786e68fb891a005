// Reads the host's keys of the options file: the window caption and the
// libraries a game asks to open before the graphics start.
#include "linux/OptionsIniM.h"

#include <string>

#include "core/Console.h"
#include "core/IniFile.h"
#include "linux/NativeLib.h"
#include "linux/Support_FileM.h"
#include "linux/Window_X11.h"

// Applies two kinds of options-file settings before the graphics start. Platform_ReadOptionsIni
// sets the caption, then walks the sections in list order and passes each file list it finds to
// Extension_LoadFirstExisting. That function splits the list at the bars and stops at the first
// name that resolves to a path. True means a library was found; the outcome of the call into it is
// not looked at.
bool Extension_LoadFirstExisting(const char* fileList, const char* entry, const char* argument) {
    const std::string list = fileList ? fileList : "";
    size_t pos = 0;
    // For "a|b" (size 3) pos runs 0, 2, 4 and the loop ends.
    while (pos <= list.size()) {
        size_t bar = list.find('|', pos);
        if (bar == std::string::npos) bar = list.size();
        const std::string name = list.substr(pos, bar - pos);
        pos = bar + 1;
        if (name.empty()) continue;  // runs of separators count as one
        char path[1024];
        if (!Platform_ResolveNativeLibrary(path, sizeof path, name.c_str())) continue;
        // A writable copy for the char* parameter, alive only until this function returns.
        std::string arg = argument ? argument : "";
        Extension_CallLibraryFunction(path, entry, const_cast<char*>(arg.c_str()));
        return true;
    }
    g_pConsole->Output("Failed to initialized extension, tried files: %s.\n", list.c_str());
    return false;
}

void Platform_ReadOptionsIni(IniFile* ini) {
    if (!ini) return;
    if (const char* name = ini->ReadString("Linux", "DisplayName", nullptr)) {
        Window_SetCaptionText(name);
        g_pConsole->Output("INI DisplayName=%s\n", name);
    }
    for (IniSection* s = ini->GetSections(); s; s = s->next) {
        const char* files = ini->ReadString(s->name, "PreGraphicsInitFile", nullptr);
        if (!files) continue;
        const char* arg = ini->ReadString(s->name, "PreGraphicsInitArg", "");
        Extension_LoadFirstExisting(files, "PreGraphicsInitialisation", arg ? arg : "");
    }
}
