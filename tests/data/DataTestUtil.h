// Shared pieces of the data tests over the core tests' helpers: outside
// tools as oracles (python3, coreutils, zip), required when CI=true
// (KN_REQUIRE_TOOL), and scratch folders.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "../core/CoreTestUtil.h"

namespace datatest {

using coretest::ReadFile;

inline std::string Capture(const std::string& cmd) { return coretest::RunCommand(cmd); }
inline std::string ScratchDir(const char*) { return coretest::MakeTempDir(); }
inline std::string Hex(const uint8_t* p, int n) { return coretest::Hex(p, size_t(n)); }

// Runs a Python script written into dir; its standard output.
inline std::string Python(const std::string& dir, const std::string& script) {
    const std::string path = dir + "/oracle.py";
    std::ofstream(path) << script;
    return Capture("python3 '" + path + "'");
}

}  // namespace datatest
