// Reads skeleton data from the JSON text of docs/skeleton-format.md over an
// atlas: every reference is checked, nesting is bounded, and a bad text gives
// null and an error text.
#pragma once
#include <cstddef>
#include <string>

#include "sprite/skel/Skel.h"

namespace skel {

struct SkeletonJson {
    AtlasAttachmentLoader loader;
    std::string error;
    explicit SkeletonJson(Atlas* atlas) : loader(atlas) {}
    SkeletonData* ReadSkeletonData(const char* text, size_t length);
};

// Parses a colour "rrggbbaa" or "rrggbb"; false on anything else.
bool ParseColor(const char* text, Color* out);

}  // namespace skel
