// Handlers of the "Vemo.." family: virtual keys, cloud calls, URLs, OS and
// device queries, GUI size and DPI, the application surface switches,
// base64 and digests, and the per-frame pause event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Provides the handlers (by name, before the families register) and the
// getters of the six OS variables.
void VemoOS_ProvideBuiltins();

// The host asks for a pause event when its window loses the focus to
// another window; once per frame, right after IO_Update, the request turns
// into one frame of os_is_paused.
void PauseEvent_Request();
void PauseEvent_Update();
bool PauseEvent_IsPaused();

// A cloud-capable host completes its requests here: prints the buffer,
// splits it at offset into description and result, and posts subtype 67.
void Cloud_Complete(int32_t id, int32_t status, const char* buffer, int32_t size, int32_t offset);

// The MD5 (or SHA-1) of n bytes in lower-case hex, as md5_string_utf8 and
// sha1_string_utf8 give it for a text.
std::string Vemo_DigestHex(const void* data, size_t n, bool sha1);

// The 16-bit units the "unicode" digests read: a code point below 0x10000
// is one unit, a larger one two (its low 16 bits, then the bits above),
// each unit as two little-endian bytes.
void Vemo_TextToUnits(const char* utf8, void (*sink)(void* user, const uint8_t* bytes, uint32_t n), void* user);
