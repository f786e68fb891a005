// The game file's bytes for the run. The file is mapped (a private mapping:
// the loader's fix-ups patch their own copy of a page and never reach the
// file), so the loader starts on bytes the page cache already holds and a
// chunk nobody reads costs nothing. Where mapping fails (or is turned off)
// the whole file is read into a memory-manager block as before. Either way
// the image ends in a zero byte one past its size and stays valid until
// GameFile_Close.
#pragma once
#include <cstddef>
#include <cstdint>

struct GameFileImage {
    uint8_t* data = nullptr;
    int size = 0;
    size_t mapBytes = 0;  // bytes of the mapping; 0: a memory-manager block
};

// False (nothing held) when the file cannot be opened or read; the texts on
// the console are those of a whole-file read.
bool GameFile_Open(const char* path, GameFileImage* out);
void GameFile_Close(GameFileImage* image);

// Mapping is on unless the environment sets KN_GAME_FILE_MAP to 0 (the read
// stays as the fallback and for comparison); tests may also switch it
// directly.
bool GameFile_MappingEnabled();
void GameFile_SetMapping(bool on);
