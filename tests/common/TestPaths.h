// Where the checkout and the build folder are, for tests that run the
// runner, a tool or a script, or read fixtures. The paths are compiled into
// one small file (TestPaths.cpp) instead of onto every test file's command
// line, so that the test files compile the same in every checkout and the
// compiler cache serves a fresh clone too. Every test file sees this header
// (tests/CMakeLists.txt includes it ahead of each).
#pragma once

namespace kntest {
const char* SourceDir();
const char* BinaryDir();
// A file below the build folder, given relative to it; the text lives as
// long as the process.
const char* InBinaryDir(const char* relative);
// The folder tests make their scratch folders in: the test runner's
// (KN_TEST_TMP), else TMPDIR, else /tmp.
const char* ScratchRoot();
// A new folder under the scratch root, its name the prefix and six
// characters, removed when the test program that made it ends (only by
// that process, not by a forked child that calls exit); null when it
// cannot be made. The text lives as long as the process.
const char* NewScratchDir(const char* prefix);
}  // namespace kntest

#define KN_SOURCE_DIR (::kntest::SourceDir())
#define KN_BINARY_DIR (::kntest::BinaryDir())

// Files of the build folder that an area's tests run or load, for the areas
// whose CMakeLists.txt name them by their path below the build folder.
#ifdef KN_ASM_EXE_IN_BUILD
#define KN_ASM_EXE (::kntest::InBinaryDir(KN_ASM_EXE_IN_BUILD))
#endif
#ifdef KN_TESTEXT_PATH_IN_BUILD
#define KN_TESTEXT_PATH (::kntest::InBinaryDir(KN_TESTEXT_PATH_IN_BUILD))
#endif
#ifdef KN_TESTNATIVE_PATH_IN_BUILD
#define KN_TESTNATIVE_PATH (::kntest::InBinaryDir(KN_TESTNATIVE_PATH_IN_BUILD))
#endif
#ifdef KN_FULL_DISK_SHIM_IN_BUILD
#define KN_FULL_DISK_SHIM (::kntest::InBinaryDir(KN_FULL_DISK_SHIM_IN_BUILD))
#endif
