// Builds the demo's game file from its manifest: sprites, rooms and code.
//   build_demo MANIFEST OUT
// The sprite reader takes every line starting with "sprite" for the start of
// a sprite, so object blocks (whose "sprite N" names the object's sprite) are
// kept away from it and put back for the code and object reader.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"

namespace {

// A final newline adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Leading blanks are skipped, so indented keywords match too; a blank line gives an empty word.
std::string FirstWord(const std::string& line) {
    std::istringstream in(line);
    std::string w;
    in >> w;
    return w;
}

// The manifest passes through three readers in turn, each handed what the one before left over;
// the first failure ends the build with its message in error.
bool Build(const std::string& manifestPath, const std::string& outPath, std::string* error) {
    std::ifstream f(manifestPath, std::ios::binary);
    if (!f) {
        *error = "cannot read " + manifestPath;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const size_t slash = manifestPath.find_last_of('/');
    // "demo/game.txt" gives "demo"; a bare file name gives the current directory.
    const std::string baseDir = slash == std::string::npos ? "." : manifestPath.substr(0, slash);
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms;
    if (!kngw::ParseRoomManifest(ss.str(), &rooms, &afterRooms, error)) return false;
    std::vector<std::string> lines = Lines(afterRooms);
    std::vector<bool> inObject(lines.size(), false);
    bool object = false;
    std::string masked;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string w = FirstWord(lines[i]);
        if (w == "object") object = true;
        // Recorded before "end" clears the flag, so the closing line still counts as part of its
        // object block.
        inObject[i] = object;
        if (object && w == "end") object = false;
        // A masked line becomes an empty one instead of vanishing, which keeps line numbers equal
        // to the indices in lines.
        masked += (inObject[i] ? std::string() : lines[i]) + "\n";
    }
    kngw::GraphicsProject graphics;
    std::string graphicsRest;
    if (!kngw::ParseGraphicsManifest(masked, baseDir, &graphics, &graphicsRest, error)) return false;
    std::vector<std::string> restLines = Lines(graphicsRest);
    // Pads a shorter remainder with empty lines, so the merge below can index it by the original
    // line number.
    restLines.resize(lines.size());
    std::string rest;
    for (size_t i = 0; i < lines.size(); ++i) rest += (inObject[i] ? lines[i] : restLines[i]) + "\n";
    kngw::Project project;
    if (!kngw::ParseManifest(rest, baseDir, &project, error)) return false;
    std::vector<uint8_t> image;
    // WriteGame has to come first: the graphics and room chunks are appended to the image it
    // makes.
    if (!kngw::WriteGame(project, &image, error)) return false;
    if (!kngw::AppendGraphicsChunks(graphics, &image, error)) return false;
    if (!kngw::AppendRoomChunk(rooms, project, &image, error)) return false;
    std::ofstream out(outPath, std::ios::binary);
    if (!out) {
        *error = "cannot write " + outPath;
        return false;
    }
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good();
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage, 1 a failed build.
    if (argc != 3) {
        std::fprintf(stderr, "usage: build_demo MANIFEST OUT\n");
        return 2;
    }
    std::string error;
    if (!Build(argv[1], argv[2], &error)) {
        std::fprintf(stderr, "build_demo: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
