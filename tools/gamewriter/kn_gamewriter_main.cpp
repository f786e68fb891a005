// kn-gamewriter: builds a game data file from a project folder.
//
//   kn-gamewriter PROJECT -o OUT
//     PROJECT  a manifest file, or a folder holding "manifest"
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"

int main(int argc, char** argv) {
    const char* project = nullptr;
    const char* out = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) out = argv[++i];
        else if (argv[i][0] != '-' && !project) project = argv[i];
        else {
            std::fprintf(stderr, "kn-gamewriter: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!project || !out) {
        std::fprintf(stderr, "usage: kn-gamewriter PROJECT -o OUT\n");
        return 2;
    }
    std::string manifest = project;
    struct stat st {};
    if (stat(project, &st) == 0 && S_ISDIR(st.st_mode)) manifest += "/manifest";
    std::string error;
    if (!kngw::BuildProjectWithRooms(manifest, out, &error)) {
        std::fprintf(stderr, "kn-gamewriter: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
