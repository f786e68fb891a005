#include "linux/KestrelonM.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/Console.h"

namespace {
const char kBanner[] =
    "\n***************************************\n*     Vemo Games Linux Runner V1.3    *\n"
    "***************************************\t \n";
}

int Kestrelon_Main(int argc, char** argv) {
    g_pConsole->Output("%s", kBanner);
    // Provisional until the game loader lands: find the game named with
    // "-game" (default game.unx) and report that it cannot be run.
    std::string game = "game.unx";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-game") == 0) game = argv[i + 1];
    g_pConsole->Output("Unable to find game!!: %s\n", game.c_str());
    return 1;
}
