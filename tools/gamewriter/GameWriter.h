// Builds a game data file from a readable project: a manifest naming the
// assembler sources, scripts, global initialisation code, objects with their
// events, timelines, options, constants, tags and raw chunks of other kinds.
//
// Manifest (one directive a line, '#' starts a comment):
//   game NAME                 project name (header)
//   version N                 bytecode version (default 17; 14 writes the old
//                             code format with the old opcode numbers)
//   gameid N | window W H | flags N | speed FPS | rooms I J ...
//   major N                   the header's major version (default 2; 1 writes
//                             a game of views without cameras)
//   debugger on               let the game wait for a debugger (default off)
//   source FILE               assembler source (several are joined in order)
//   glob UNIT | gameend UNIT  code run at game start / game end
//   object NAME               an object; until "end":
//       parent NAME | sprite N | mask N | depth N
//       solid | persistent | invisible | managed
//       event TYPE SUBTYPE UNIT|-      (UNIT "-": an event without code)
//       collision OTHER UNIT           (type 4, other object by name)
//   end
//   timeline NAME             a timeline; until "end": moment TIME UNIT
//   option BITS               64-bit option word of the new layout
//   windowcolour N
//   constant NAME VALUE       (VALUE runs to the end of the line)
//   tag TYPE NAME|INDEX TAG...  asset type number, asset by name (objects,
//                             scripts, timelines) or index
//   language NAME REGION      a language; "text ID VALUE" lines follow
//   chunk ID FILE             a chunk of another kind, copied as it stands
//   path NAME [smooth] [open] [precision N]   a path (straight, closed,
//                             precision 4 unless given); until "end":
//       point X Y [SPEED]     a control point (speed percent, default 100)
// Every unit marked "script" in the sources becomes a script, in order.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kngw {

struct EventDef {
    int32_t type = 0, subtype = 0;
    std::string unit;  // empty: no code
    std::string otherName;  // collision by name (resolved when written)
};
struct ObjectDef {
    std::string name;
    std::string parentName;
    int32_t parent = -1, sprite = -1, mask = -1, depth = 0;
    bool visible = true, solid = false, persistent = false, managed = false;
    std::vector<EventDef> events;
    // Physics settings ("physics KIND DENSITY RESTITUTION FRICTION LINEAR ANGULAR GROUP FLAGS X Y ...";
    // kind 0 circle (centre, then radius as x), 1 box, 2 polygon; flags 1 sensor, 2 kinematic, 4 asleep).
    bool physics = false, sensor = false, kinematic = false, awake = true;
    int32_t shape = 1, group = 0;
    float density = 0.5f, restitution = 0.1f, friction = 0.2f, linearDamping = 0.1f, angularDamping = 0.1f;
    std::vector<float> shapePoints;
};
struct MomentDef {
    int32_t time = 0;
    std::string unit;
};
struct TimelineDef {
    std::string name;
    std::vector<MomentDef> moments;
};
struct TagDef {
    int32_t type = 0;
    std::string asset;  // name, or a decimal index
    std::vector<std::string> tags;
};
struct LanguageDef {
    std::string name, region;
    std::vector<std::pair<std::string, std::string>> texts;  // id, text
};
struct PathDef {
    std::string name;
    int32_t kind = 0;  // 0 straight, 1 smooth
    bool closed = true;
    int32_t precision = 4;
    std::vector<float> points;  // x, y, speed per point
};
struct RawChunk {
    std::string id;
    std::vector<uint8_t> payload;
};

struct Project {
    std::string name = "Game";
    int bytecodeVersion = 17;
    uint32_t gameId = 1;
    uint32_t width = 640, height = 480;
    uint32_t infoFlags = 0;
    uint32_t majorVersion = 2;  // header word 44: 1 writes a game without cameras
    float speed = 60.0f;
    bool debuggerWait = false;
    std::vector<int32_t> rooms;
    std::string source;  // assembler text
    std::vector<std::string> globalInit, gameEnd;
    std::vector<ObjectDef> objects;
    std::vector<TimelineDef> timelines;
    bool haveOptions = false;
    uint64_t optionBits = 1ull << 4 | 1ull << 29;  // cursor shown, arrays copy on write
    uint32_t windowColour = 0xFFFFFF;
    std::vector<std::pair<std::string, std::string>> constants;
    std::vector<TagDef> tags;
    std::vector<LanguageDef> languages;
    std::vector<RawChunk> chunks;
    std::vector<PathDef> paths;
};

// Reads a manifest; file names are taken relative to baseDir.
bool ParseManifest(const std::string& text, const std::string& baseDir, Project* out, std::string* error);
// The code index of the unit named (its place in the assembled sources);
// false with a message when the sources do not assemble or have no such unit.
bool FindCodeUnit(const Project& project, const std::string& unit, int32_t* index, std::string* error);
// Writes the game file image.
bool WriteGame(const Project& project, std::vector<uint8_t>* out, std::string* error);
// Writes the debug side file of the game (the game's path with ".zqdebug"
// for its extension): per code unit its line table ("DBGI") and its source
// text ("SCPT": u32 count, then per code index the offset of a NUL-ended
// text, 0 for none), so error reports name lines and show them.
bool WriteDebugFile(const Project& project, std::vector<uint8_t>* out, std::string* error);
// The side file's path for a game path.
std::string DebugFilePath(const std::string& gamePath);
// Reads baseDir/manifest (or the manifest file given) and writes outPath.
bool BuildProject(const std::string& manifestPath, const std::string& outPath, std::string* error);

}  // namespace kngw
