// The game file loader, private to src/run: the two passes over the chunks
// (header, code, strings and variables first; then every chunk to its reader
// in file order), the bytecode fix-ups, the loader's own chunk readers and
// the debug side file. The model it fills is src/game's (Runner_Form.h).
#pragma once
#include <cstdint>

#include "game/Runner_Form.h"

// First pass: header, code, strings, variables. False when the file cannot be
// used (the failure was reported).
bool Chunk_ReadHeader(uint8_t* image, uint32_t size);
// Second pass: every chunk to its reader, in file order. False when a chunk
// was unknown or a reader failed.
bool Chunk_ProcessAll(uint8_t* image, uint32_t size);
// The bytecode fix-ups: variable ids into every variable reference (first
// pass), old opcode numbering (second pass), function indices into every
// function reference (second pass). Occurrences must lie in the CODE chunk.
bool VARI_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool Code_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool Function_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
void Form_ResetFixups();
bool Header_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool LoadGameData();
bool PrepareGame();
// Forgets what the loader kept (the image itself belongs to its reader).
void Form_Free();

// The debug side file: a FORM image (the loader keeps it) whose "DBGI" line
// tables go to the code units by code index. False when its form size is
// wrong (nothing is taken then). Records that leave the image are skipped.
bool Form_LoadDebugFile(uint8_t* image, uint32_t size);

// The loader's report of a fatal load error (g_pfnFormFatal): a runtime
// error with no script running, then exit status 1.
void Form_DefaultFatal(const char* message);

// The loader's part of the model's hooks (event code units, what the options
// change above); every read of a game file installs them first.
void Form_InstallLoaderHooks();
// Installs the loader into the runner's start-up hooks.
void RunnerForm_Init();
