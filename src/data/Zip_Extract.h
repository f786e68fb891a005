// Zip extraction (zip_unzip, zip_unzip_async) over libzip. An entry is
// written only when its normalised name stays inside the destination folder
// (no "..", no absolute name, no backslash or drive prefix, no symbolic link);
// others print "UNZIP: Suspicious zip entry file will be ignored: %s".
// Entries stream to their files in chunks, and the bytes one archive may
// write are bounded (an entry past the bound, or one that inflates to other
// than its declared size, is removed and fails the extraction).
#pragma once
#include <cstddef>
#include <cstdint>

// Total bytes one extraction may write (default 1 GiB).
void Zip_SetExtractLimit(uint64_t bytes);
uint64_t Zip_GetExtractLimit();

// The entry name's relative path inside the folder, or false when unsafe.
bool Unzip_NormaliseEntryName(const char* name, char* out, size_t outSize);

// Synchronous extraction of the archive file into folder (host paths).
// Answers the number of entries in the archive (skipped ones included), 0
// when it cannot be opened; *status (optional) becomes -1 on any failure.
int32_t Zip_Extract(const char* zipPath, const char* folder, int32_t* status = nullptr);
// The same over an archive in memory (not copied).
int32_t Zip_ExtractMemory(const void* data, size_t length, const char* label, const char* folder, int32_t* status);

// The asynchronous form: loads the archive (a script file name) into a
// buffer, extracts on a job worker and posts one subtype-72 event {"id",
// "status"}. Answers the request id, or -1.
int32_t Command_ZipUnzipAsync(const char* zipName, const char* folder);

void Zip_ProvideBuiltins();
// zip_create, zip_add_file and zip_save (Zip_Save.cpp).
void ZipSave_ProvideBuiltins();
