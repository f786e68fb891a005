// Secure map texts: a map's JSON text that only the install that wrote it
// reads back. An 80-digit header derived from the device identifier, then
// base64 of a random nonce, the AES-256-GCM ciphertext of the JSON text (with
// its NUL) and the tag. The key comes from the device identifier and a random
// secret made once per install in the save area, so a text copied to another
// device or another install, or changed in any byte, is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kSecureHeaderChars = 80;

struct SecureKeys {
    char header[kSecureHeaderChars + 1];  // lower-case hex, NUL-terminated
    uint8_t key[32];
};

// Keys from a device identifier and an install secret; false when the
// derivation fails.
bool DS_SecureDeriveKeys(const char* deviceId, const uint8_t* secret, size_t secretLength, SecureKeys* out);
// The secure text of the JSON text; empty when encryption fails.
std::string DS_SecureSeal(const char* json, const SecureKeys& keys);
// The JSON text of a secure text; false for another header, a damaged or
// truncated body, or a body that fails authentication.
bool DS_SecureOpen(const char* text, size_t length, const SecureKeys& keys, std::string* json);

// This install's keys: the platform's device identifier (or the one a test
// set) and the secret file of the save area, made when missing.
bool DS_SecureDeviceKeys(SecureKeys* out);
// Tests: another device identifier (null restores the platform's).
void DS_SecureSetDeviceId(const char* deviceId);

void DSSecure_ProvideBuiltins();
