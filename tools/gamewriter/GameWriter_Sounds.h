// Sounds and audio groups for the game-file writer: "SOND" records, "AGRP"
// group names, "AUDO" sound data of group 0, one audiogroupN.dat side file
// per other group, and the files of streamed sounds copied beside the game.
//
// Manifest directives (taken out of the manifest before the rest is read):
//   audiogroup NAME           a group; the first one is group 0 (when none
//                             is named, no AGRP chunk is written)
//   sound NAME FILE [kind K] [volume V] [group G]
//                             FILE is a WAV or an Ogg Vorbis file; kind as
//                             the SOND record stores it (default 0 for .wav,
//                             103 for .ogg; 100 streams FILE from the bundle)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct SoundDef {
    std::string name;
    std::string path;
    int32_t kind = 0;
    float volume = 1.0f;
    int32_t group = 0;
};

struct SoundProject {
    std::vector<SoundDef> sounds;
    std::vector<std::string> groups;
    bool Empty() const { return sounds.empty() && groups.empty(); }
};

bool ParseSoundManifest(const std::string& text, const std::string& baseDir, SoundProject* out, std::string* rest,
                        std::string* error);
// Appends SOND, AGRP (when groups are named) and AUDO to a game image.
bool AppendSoundChunks(const SoundProject& project, std::vector<uint8_t>* image, std::string* error);
// Writes audiogroupN.dat for every group above 0 and copies the files of
// kind-100 sounds into outDir (the game's bundle folder).
bool WriteSoundSideFiles(const SoundProject& project, const std::string& outDir, std::string* error);

}  // namespace kngw
