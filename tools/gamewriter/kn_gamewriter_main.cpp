// kn-gamewriter: builds a game data file from a project folder.
//
//   kn-gamewriter PROJECT -o OUT
//     PROJECT  a manifest file, or a folder holding "manifest"
//   kn-gamewriter --zqs TEXT -o OUT
//     a vector sprite file from a vector text (GameWriter_Vector.h)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Vector.h"

int main(int argc, char** argv) {
    const char* project = nullptr;
    const char* out = nullptr;
    bool zqs = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) out = argv[++i];
        else if (!std::strcmp(argv[i], "--zqs")) zqs = true;
        else if (argv[i][0] != '-' && !project) project = argv[i];
        else {
            std::fprintf(stderr, "kn-gamewriter: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!project || !out) {
        std::fprintf(stderr, "usage: kn-gamewriter [--zqs] PROJECT -o OUT\n");
        return 2;
    }
    if (zqs) {
        std::stringstream text;
        text << std::ifstream(project).rdbuf();
        const std::string p = project;
        const size_t slash = p.find_last_of('/');
        std::vector<uint8_t> block;
        std::string error;
        if (!kngw::BuildVectorBlock(text.str(), slash == std::string::npos ? "." : p.substr(0, slash), &block, &error)) {
            std::fprintf(stderr, "kn-gamewriter: %s\n", error.c_str());
            return 1;
        }
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        return f.good() ? 0 : 1;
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
