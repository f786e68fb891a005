// Native shared libraries of the game's extensions: finding and opening them,
// and the table of bound functions that the virtual machine calls by index.
#pragma once
#include <cstdint>

struct DLL_RFunction {
    char* file;      // resolved library path the binding came from
    void* library;   // dlopen handle; null after the library was unloaded
    char* symbol;    // function name asked for
    void* function;  // resolved entry point
    int32_t callKind;  // the caller's; 2 when found through the handler-signature name
    int32_t argCount;  // 0..16
    int32_t argKinds[16];
    int32_t resultKind;
};

// Opens a library by name (bundle or install folder first, else the name as
// given); path (1024 bytes) receives the path used. Null on failure, after
// "error trying to load %s - %s\n" on the console.
void* Extension_OpenLibrary(const char* name, char* path);
// Calls function(argument) of the library; 0, or -1 when the library or the
// function is missing.
int Extension_CallLibraryFunction(const char* name, const char* function, void* argument);
// The binding's index, or -1.
int Extension_BindNativeFunction(const char* name, const char* function, int callKind, int argCount,
                                 const int32_t* argKinds, int resultKind);
void Extension_UnloadLibrary(const char* name);

int Extension_BindingCount();
const DLL_RFunction* Extension_GetBinding(int index);
// Frees every binding and closes the libraries (shutdown).
void Extension_FreeBindings();
// dlopen calls made so far (diagnostics).
int Extension_OpenCount();

// The four runtime entry points handed to a library's "RegisterCallbacks"
// function: post an asynchronous event with a map, create a map from pairs,
// add a real, add a text. Installed by the modules that own them; a null
// argument leaves that entry as it is.
void Extension_SetCallbackEntries(void* postMap, void* createMap, void* mapAddReal, void* mapAddString);
