// One GL context per test process for the drawing tests (a pbuffer on the
// X display; Xvfb and Mesa in CI), with the graphics core started on it.
#pragma once
#include <cstdlib>
#include <string>

#include "graphics/Graphics_View.h"
#include "../common/GLPbuffer.h"
#undef None
#undef Bool
#undef Status

namespace roomgl {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;

inline bool Start() { return kntest::StartGLPbuffer(); }

}  // namespace roomgl

#define KN_REQUIRE_GL()                                                                  \
    do {                                                                                 \
        if (!roomgl::Start()) {                                                          \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::string(ci) == "true") FAIL() << "no GL display in CI";        \
            GTEST_SKIP() << "no X display / GL context";                                 \
        }                                                                                \
    } while (0)
