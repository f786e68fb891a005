// Secure map files: the header and key derivation (HKDF-SHA-256), the sealed
// body (AES-256-GCM with a random nonce, the header as associated data), the
// install secret in the save area and the four builtins. The JSON text comes
// from json_encode / json_decode, called by name like any builtin.
#include "data/DS_Secure.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Support_Stream.h"
#include "data/Buffer_Manager.h"
#include "data/DS_Manager.h"
#include "core/IBuffer.h"
#include "linux/OSServicesM.h"
#include "linux/Support_FileM.h"

namespace {

constexpr size_t kNonceBytes = 12, kTagBytes = 16, kSecretBytes = 32;
constexpr const char* kSecretFile = "kestrelon_secure.key";

std::string* s_deviceIdOverride = nullptr;

bool Hkdf(const uint8_t* ikm, size_t ikmLength, const char* info, uint8_t* out, size_t outLength) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                EVP_PKEY_CTX_free);
    static const uint8_t kSalt[] = "kestrelon secure map";
    size_t length = outLength;
    return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), kSalt, sizeof kSalt - 1) > 0 &&
           EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, (int)ikmLength) > 0 &&
           EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info), (int)std::strlen(info)) > 0 &&
           EVP_PKEY_derive(ctx.get(), out, &length) > 0 && length == outLength;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// The install secret: read from the save area, made there when missing. A
// file of another size is not replaced (texts sealed with it stay refused
// rather than silently unreadable forever).
bool InstallSecret(uint8_t secret[kSecretBytes]) {
    int size = 0;
    if (uint8_t* bytes = LoadSave_ReadSaveFile(kSecretFile, &size)) {
        const bool ok = size == (int)kSecretBytes;
        if (ok) std::memcpy(secret, bytes, kSecretBytes);
        KN_FREE(bytes);
        return ok;
    }
    if (LoadSave_SaveFileExists(kSecretFile)) return false;
    return RAND_bytes(secret, (int)kSecretBytes) == 1 && LoadSave_WriteSaveFile(kSecretFile, secret, kSecretBytes);
}

}  // namespace

bool DS_SecureDeriveKeys(const char* deviceId, const uint8_t* secret, size_t secretLength, SecureKeys* out) {
    if (!deviceId || !out) return false;
    const size_t idLength = std::strlen(deviceId);
    uint8_t header[kSecureHeaderChars / 2];
    if (!Hkdf(reinterpret_cast<const uint8_t*>(deviceId), idLength, "header", header, sizeof header)) return false;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof header; ++i) {
        out->header[2 * i] = kHex[header[i] >> 4];
        out->header[2 * i + 1] = kHex[header[i] & 15];
    }
    out->header[kSecureHeaderChars] = '\0';
    // The key material: the device identifier, a NUL, then the secret.
    std::vector<uint8_t> ikm(deviceId, deviceId + idLength + 1);
    if (secret) ikm.insert(ikm.end(), secret, secret + secretLength);
    return Hkdf(ikm.data(), ikm.size(), "key", out->key, sizeof out->key);
}

std::string DS_SecureSeal(const char* json, const SecureKeys& keys) {
    if (!json) return {};
    const size_t plainLength = std::strlen(json) + 1;
    if (plainLength > (size_t)0x3fffffff) return {};
    std::vector<uint8_t> body(kNonceBytes + plainLength + kTagBytes);
    uint8_t* nonce = body.data();
    uint8_t* cipher = nonce + kNonceBytes;
    uint8_t* tag = cipher + plainLength;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, tail = 0;
    if (RAND_bytes(nonce, (int)kNonceBytes) != 1 || !ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.key, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(keys.header),
                          (int)kSecureHeaderChars) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const uint8_t*>(json), (int)plainLength) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 || (size_t)(n + tail) != plainLength ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, (int)kTagBytes, tag) != 1)
        return {};
    std::string text(keys.header, kSecureHeaderChars);
    std::vector<char> b64(4 * ((body.size() + 2) / 3) + 1);
    const int len = base64_encode(body.data(), (int)body.size(), b64.data(), (int)b64.size());
    if (len < 0) return {};
    text.append(b64.data(), (size_t)len);
    return text;
}

bool DS_SecureOpen(const char* text, size_t length, const SecureKeys& keys, std::string* json) {
    if (!text || length < kSecureHeaderChars || std::memcmp(text, keys.header, kSecureHeaderChars) != 0) return false;
    // base64 of the body: the text after the header, exactly as long as a
    // whole number of groups.
    std::string b64(text + kSecureHeaderChars, length - kSecureHeaderChars);
    if (b64.empty() || b64.size() % 4 != 0) return false;
    std::vector<uint8_t> body(b64.size() / 4 * 3 + 4);
    const int got = base64_decode(b64.c_str(), (int)b64.size(), body.data(), true);
    if (got < (int)(kNonceBytes + 1 + kTagBytes) || (size_t)got + 3 < b64.size() / 4 * 3) return false;
    // Re-encoding must give the same text: no characters outside the
    // alphabet, no padding in the middle.
    std::vector<char> again(b64.size() + 1);
    if (base64_encode(body.data(), got, again.data(), (int)again.size()) != (int)b64.size() ||
        std::memcmp(again.data(), b64.data(), b64.size()) != 0)
        return false;
    const uint8_t* nonce = body.data();
    const uint8_t* cipher = nonce + kNonceBytes;
    const size_t cipherLength = (size_t)got - kNonceBytes - kTagBytes;
    uint8_t tag[kTagBytes];
    std::memcpy(tag, cipher + cipherLength, kTagBytes);
    std::vector<uint8_t> plain(cipherLength + 16);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.key, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(keys.header),
                          (int)kSecureHeaderChars) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, (int)cipherLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, (int)kTagBytes, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1)
        return false;
    const size_t plainLength = (size_t)(n + tail);
    // The sealed text ends with its NUL and holds no other.
    if (plainLength == 0 || plain[plainLength - 1] != 0 || std::memchr(plain.data(), 0, plainLength - 1)) return false;
    if (json) json->assign(reinterpret_cast<const char*>(plain.data()), plainLength - 1);
    return true;
}

void DS_SecureSetDeviceId(const char* deviceId) {
    delete s_deviceIdOverride;
    s_deviceIdOverride = deviceId ? new std::string(deviceId) : nullptr;
}

bool DS_SecureDeviceKeys(SecureKeys* out) {
    uint8_t secret[kSecretBytes];
    if (!InstallSecret(secret)) return false;
    const char* id = s_deviceIdOverride ? s_deviceIdOverride->c_str() : Platform_GetDeviceId();
    return DS_SecureDeriveKeys(id, secret, sizeof secret, out);
}

// ---------------------------------------------------------------------------
// Builtins.

namespace {

// Calls a builtin of another family by name; false when it is not there.
bool CallByName(const char* name, RValue& result, int32_t argc, RValue* args) {
    int32_t f;
    RValue_InitUndefined(&result);
    if (!Builtin_Find(name, &f)) {
        g_pConsole->Output("%s is not available: secure map files need it\n", name);
        return false;
    }
    return Builtin_Call(f, result, nullptr, nullptr, argc, args);
}

// The secure text of the map named by args[0]; empty when it cannot be made.
std::string SecureTextOf(RValue* args) {
    if (!DS_ArgHandle(args, 0, kDSMap)) return {};
    RValue json;
    std::string text;
    if (CallByName("json_encode", json, 1, args)) {
        const char* t = json.Kind() == VALUE_STRING ? RValue_StringText(&json) : nullptr;
        SecureKeys keys;
        if (DS_SecureDeviceKeys(&keys)) text = DS_SecureSeal(t && *t ? t : "{ }", keys);
        else g_pConsole->Output("secure map files: the install secret cannot be read or made\n");
    }
    RValue_Free(&json);
    return text;
}

// A new map from a secure text, or -1.
void MapFromSecureText(RValue& result, const char* text, size_t length) {
    RValue_InitReal(&result, -1);
    SecureKeys keys;
    std::string json;
    if (!DS_SecureDeviceKeys(&keys) || !DS_SecureOpen(text, length, keys, &json)) return;
    RValue arg, map;
    RValue_InitString(&arg, json.c_str());
    if (CallByName("json_decode", map, 1, &arg) && map.Kind() == VALUE_REF) {
        RValue_Free(&result);
        result = map;
    } else {
        RValue_Free(&map);
    }
    RValue_Free(&arg);
}

void F_DsMapSecureSave(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, 0);
    const char* name = Arg_GetString(args, 1);
    const std::string text = SecureTextOf(args);
    if (text.empty() || !name) return;
    if (!LoadSave_WriteSaveFile(name, text.data(), text.size())) {
        g_pConsole->Output("Unable to write file %s\n", name);
        g_pConsole->Output("ds_map_secure_save: cannot write %s\n", name);
    }
}

void F_DsMapSecureLoad(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const char* name = Arg_GetString(args, 0);
    int size = 0;
    uint8_t* bytes = name ? LoadSave_ReadSaveFile(name, &size) : nullptr;
    if (!bytes) return;
    MapFromSecureText(result, reinterpret_cast<const char*>(bytes), (size_t)size);
    KN_FREE(bytes);
}

// The buffer named by argument i (a buffer reference or a plain index).
int32_t BufferIndex(RValue* args, int32_t i) { return Arg_GetRef(args, i, REFTYPE_BUFFER, 0, nullptr, true, false); }

// The secure text goes in at the cursor as text, without a terminator; the
// result is the write's status.
void F_DsMapSecureSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t buffer = BufferIndex(args, 1);
    const std::string text = SecureTextOf(args);
    if (text.empty()) return;
    RValue v;
    RValue_InitStringN(&v, text.data(), (uint32_t)text.size());
    RValue_InitReal(&result, Buffer_WriteByIndex(buffer, BUFFER_TEXT, &v));
    RValue_Free(&v);
}

// Header and body from the cursor to the end of the used bytes; the cursor
// moves past what was read.
void F_DsMapSecureLoadBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    IBuffer* b = Buffer_Get(BufferIndex(args, 0));
    if (!b || !b->m_data || b->Remaining() < (int32_t)kSecureHeaderChars) return;
    const int32_t length = b->Remaining();
    std::string text((size_t)length, '\0');
    b->ReadRaw(text.data(), 1, length);
    MapFromSecureText(result, text.data(), text.size());
}

const BuiltinImpl kDSSecureImpls[] = {
    {"ds_map_secure_save", F_DsMapSecureSave},
    {"ds_map_secure_load", F_DsMapSecureLoad},
    {"ds_map_secure_load_buffer", F_DsMapSecureLoadBuffer},
    {"ds_map_secure_save_buffer", F_DsMapSecureSaveBuffer},
};

}  // namespace

void DSSecure_ProvideBuiltins() { Builtin_Provide(kDSSecureImpls); }
