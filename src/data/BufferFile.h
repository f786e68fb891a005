// Script-visible files as whole-file buffers: a file is read whole when it is
// opened, every read, write and seek works on the bytes in memory, and a file
// opened for writing is written back whole when it is closed. Text written
// through BufferFile_PutText has every lone line feed turned into CR LF; a
// text-mode open skips a leading UTF-8 byte-order mark.
#pragma once
#include <cstddef>
#include <cstdint>

struct CBufferFile {
    uint8_t* data = nullptr;  // memory-manager block of `capacity` bytes
    int32_t capacity = 0;
    int32_t size = 0;      // the file length: reads stop here
    int32_t usedSize = 0;  // what the close writes back (from offset 0)
    int32_t cursor = 0;    // may lie past size (a read at the end moves it on)
    bool textMode = false;
    bool writeBack = false;
    char* fileName = nullptr;  // only when the mode writes
};

// Mode letters in any order: 't' text, 'r' read, 'w' write, 'a' append, '+'
// update. 'r' and 'a' load the file (the bundle first, then the save area);
// null when nothing was loaded and the mode has no writing letter.
CBufferFile* BufferFile_Open(const char* name, const char* mode);
// An open file over a copy of the bytes, never written back.
CBufferFile* BufferFile_OpenFromBytes(const void* bytes, int32_t length);
// Writes back when the mode asked for it, then frees everything. False (after
// a console line naming the file) when the write-back failed.
bool BufferFile_Close(CBufferFile* file);
int32_t BufferFile_Tell(const CBufferFile* file);
// origin 0 start, 1 current, 2 end (the offset counts back from the end);
// other origins only answer the cursor.
int32_t BufferFile_Seek(CBufferFile* file, int32_t offset, int32_t origin);
bool BufferFile_Eof(const CBufferFile* file);
bool BufferFile_Eol(const CBufferFile* file);
// The next byte as a signed 8-bit value; -1 at the end (the cursor still
// moves one on).
int32_t BufferFile_GetChar(CBufferFile* file);
// White space skipped, then a number by strtod's rules; answers the number of
// characters consumed (0 and value 0 when nothing parses).
int32_t BufferFile_ReadReal(CBufferFile* file, double* value);
size_t BufferFile_Read(void* dest, size_t elementSize, size_t count, CBufferFile* file);
size_t BufferFile_Write(const void* src, size_t elementSize, size_t count, CBufferFile* file);
// Writes the text with lone '\n' as "\r\n"; answers the bytes written.
int32_t BufferFile_PutText(CBufferFile* file, const char* text);

// Reads a whole bundle file and hands it to the callback at once: (block of
// length + 1 bytes ending in 0 that the callback owns, length, user). A file
// that cannot be read reaches the callback as (null, 0). False only for a
// null name or callback.
bool LoadSave_ReadFileWithCallback(const char* name, void (*callback)(uint8_t* bytes, int32_t length, void* user),
                                   void* user);
