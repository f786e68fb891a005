// Particle-system assets for the game-file writer: the "PSEM" chunk (emitter
// definitions, each with the particle type it emits) and the "PSYS" chunk
// (systems listing definitions by index).
//
// Directives (taken out of the manifest before the rest is read):
//   psem NAME KEY VALUES... [KEY VALUES...]   one emitter definition (index = order)
//     keys: disabled | mode N | number F | relative | delay MIN MAX UNIT |
//           interval MIN MAX UNIT | distribution N | shape N | region CX CY W H |
//           sprite N | pshape N | frame F | animate N | stretch | randomimage |
//           colours C1 C2 C3 (0xAARRGGBB-style words: alpha in the top byte,
//           red in the low byte) | additive | life MIN MAX | scale X Y |
//           size XMIN XMAX YMIN YMAX | sizeincr X Y | sizewiggle X Y |
//           speed MIN MAX INC WIG | gravity AMOUNT DIR | direction MIN MAX INC WIG |
//           orientation MIN MAX INC WIG | relorientation | death TYPE N | step TYPE N
//   psys NAME [origin X Y] [order N] [global] emitters I...   (NAME "-" for none)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct PsemDef {
    std::string name;
    int32_t enabled = 1, mode = 0, relative = 0, delayUnit = 1, intervalUnit = 1, distribution = 0, shape = 0;
    float number = 1, delayMin = 0, delayMax = 0, intervalMin = 0, intervalMax = 0;
    float region[4] = {0, 0, 0, 0};  // centre x, y, width, height
    int32_t sprite = -1, pshape = 0, animate = 1, stretch = 0, randomImage = 0, additive = 0, relOrientation = 0;
    float frame = 0;
    uint32_t colours[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    float life[2] = {100, 100}, scale[2] = {1, 1}, size[4] = {1, 1, 1, 1}, sizeIncr[2] = {0, 0},
          sizeWiggle[2] = {0, 0}, speed[4] = {0, 0, 0, 0}, gravity[2] = {0, 270}, direction[4] = {0, 0, 0, 0},
          orientation[4] = {0, 0, 0, 0};
    int32_t deathType = 0, deathNumber = 0, stepType = 0, stepNumber = 0;
};
struct PsysDef {
    std::string name;  // empty: no name (offset 0)
    int32_t xorigin = 0, yorigin = 0, drawOrder = 0, global = 0;
    std::vector<int32_t> emitters;
};
struct ParticleProject {
    std::vector<PsemDef> definitions;
    std::vector<PsysDef> systems;
    bool Empty() const { return definitions.empty() && systems.empty(); }
};

bool ParseParticleManifest(const std::string& text, ParticleProject* out, std::string* rest, std::string* error);
// Appends PSEM and PSYS (when either is named) to a game image.
bool AppendParticleChunks(const ParticleProject& project, std::vector<uint8_t>* image, std::string* error);
// The two chunks' payloads alone, for a file image whose payload of the first
// starts at byte `base` (the fuzz seeds).
std::vector<uint8_t> ParticleChunkBytes(const ParticleProject& project, uint32_t base);

}  // namespace kngw
