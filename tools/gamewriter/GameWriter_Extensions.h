// Extensions for the game-file writer: packages of files with their native
// functions and options, written as the "EXTN" chunk.
//
// Manifest directives (taken out of the manifest before the rest is read):
//   extension NAME VERSION    a package; until "end":
//       id TEXT               the package's id text
//       file NAME [init FN] [final FN]
//       function NAME EXTERNAL ID KIND RESULT [ARGTYPE...]
//                             of the last file; types 1 text, 2 real
//       option NAME TYPE VALUE  type 0 bool, 1 real, 2 text; VALUE runs to
//                             the end of the line and is stored in base64
//   end
// The chunk is appended after everything else, so its records can name
// absolute offsets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct ExtFunctionDef {
    std::string name, external;
    int32_t id = 0, kind = 1, result = 2;
    std::vector<int32_t> argTypes;
};
struct ExtFileDef {
    std::string name, init, final_;
    std::vector<ExtFunctionDef> functions;
};
struct ExtOptionDef {
    std::string name, value;  // value as text (encoded when written)
    int32_t type = 2;
};
struct ExtPackageDef {
    std::string name, version, idText;
    std::vector<ExtFileDef> files;
    std::vector<ExtOptionDef> options;
};

bool ParseExtensionManifest(const std::string& text, std::vector<ExtPackageDef>* out, std::string* rest,
                            std::string* error);
// Appends the "EXTN" chunk to a finished game image (FORM size updated).
bool AppendExtensionChunk(const std::vector<ExtPackageDef>& packages, std::vector<uint8_t>* image,
                          std::string* error);

}  // namespace kngw
