// Shaders for the game-file writer: GLSL vertex and fragment files written
// as the "SHDR" chunk (the GLSL pair of each record; the other targets'
// texts left empty), and layer-effect descriptions written as the "FEDS"
// chunk (a type name and its JSON text per record).
//
// Manifest directives (taken out of the manifest before the rest is read):
//   shader NAME VERTEXFILE FRAGMENTFILE [ATTRIBUTE...]
//   shader -                  an empty slot (record offset 0)
//   effect NAME JSONFILE      an effect type description
//   effect - JSONFILE         a record whose name offset is 0
// The chunk is appended after everything else, so its records can name
// absolute offsets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct ShaderDef {
    std::string name;                     // empty: an empty slot
    std::string vertex, fragment;         // source texts
    std::vector<std::string> attributes;
};

bool ParseShaderManifest(const std::string& text, const std::string& baseDir, std::vector<ShaderDef>* out,
                         std::string* rest, std::string* error);
// Appends the "SHDR" chunk to a finished game image (FORM size updated).
bool AppendShaderChunk(const std::vector<ShaderDef>& shaders, std::vector<uint8_t>* image, std::string* error);

struct EffectDef {
    std::string name;  // empty: name offset 0
    std::string json;
};
bool ParseEffectManifest(const std::string& text, const std::string& baseDir, std::vector<EffectDef>* out,
                         std::string* rest, std::string* error);
// Appends the "FEDS" chunk to a finished game image (FORM size updated).
bool AppendEffectChunk(const std::vector<EffectDef>& effects, std::vector<uint8_t>* image, std::string* error);

}  // namespace kngw
