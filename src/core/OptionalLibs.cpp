// The libraries behind features a program may never use (OpenSSL for
// digests, secure files and TLS; libzip; the image, font and Ogg decoders;
// json-c; the debug overlay's font packer) opened on their first call, so a
// program that never uses them does not pay for loading and relocating them
// at start-up. Each function the runtime calls is defined here with the
// library's own name and forwards to the library's definition; when the
// library cannot be opened the call fails the way the library reports
// failure (a null pointer, 0, or nothing), so the feature gives its normal
// error.
#include <dlfcn.h>
#include <inttypes.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Hidden: these definitions serve the program only, and must never stand in
// for the libraries' own functions when a library loaded later looks its
// symbols up.
#pragma GCC visibility push(hidden)
#include <bzlib.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <gif_lib.h>
#include <jpeglib.h>
#include <json-c/json.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <png.h>
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>
#include <tremor/ivorbisfile.h>
#include <zip.h>
#pragma GCC visibility pop

namespace {
// The libraries by the shared-object names the headers above belong to.
#define KN_OPTIONAL_LIBS(L)                 \
    L(crypto, "libcrypto.so.3")             \
    L(ssl, "libssl.so.3")                   \
    L(zip, "libzip.so.4")                   \
    L(freetype, "libfreetype.so.6")         \
    L(png, "libpng16.so.16")                \
    L(jpeg, "libjpeg.so.62")                \
    L(gif, "libgif.so.7")                   \
    L(vorbis, "libvorbisidec.so.1")         \
    L(bz2, "libbz2.so.1.0")                 \
    L(jsonc, "libjson-c.so.5")              \
    L(stb, "libstb.so.0")
// A forwarder is compiled from a header but runs whatever the named library holds, and dlsym
// checks no types, so a header from another major version could mean other signatures or struct
// layouts and still build. This stops the build instead. The two numbers need not look alike:
// header major 1 goes with libzip.so.4, 5 with libgif.so.7, 2 with libfreetype.so.6 and 0 with
// libjson-c.so.5. When a number here changes, the matching name in the list has to be looked at
// too. The vorbis, bz2 and stb entries have no check here, so their headers and names must be kept
// in step by hand.
static_assert(OPENSSL_VERSION_MAJOR == 3 && LIBZIP_VERSION_MAJOR == 1 && PNG_LIBPNG_VER_SONUM == 16 &&
                  JPEG_LIB_VERSION == 62 && GIFLIB_MAJOR == 5 && FREETYPE_MAJOR == 2 && JSON_C_MAJOR_VERSION == 0,
              "the library names above belong to these header versions");

// Takes the tag of a list entry and drops the name, so L(crypto, "libcrypto.so.3") becomes
// kLib_crypto followed by a comma. The forwarders paste the same kLib_ prefix onto the first
// column of the function list, so a tag used there but absent from the library list does not
// compile.
#define KN_LIB_ENUM(tag, soname) kLib_##tag,
// The values follow the order of the list, from kLib_crypto = 0 and kLib_ssl = 1 up to kLib_stb =
// 10, which leaves kLibCount = 11 as the size of the arrays below. The enum is unscoped so that a
// value can index those arrays without a cast. kLibCount is a size, not a library, and must stay
// last: passing it to OpenLib would read past the end of each array.
enum OptionalLib { KN_OPTIONAL_LIBS(KN_LIB_ENUM) kLibCount };
#undef KN_LIB_ENUM
// The other half of the entry: keeps the shared-object name and drops the tag, giving one string
// and a comma for each library.
#define KN_LIB_NAME(tag, soname) soname,
// Built from the same list as the enum, so position and value cannot drift apart: kLib_gif is 6
// and kLibNames[6] is "libgif.so.7". A library is added or moved by editing the list alone. The
// names contain no slash, so dlopen looks for them along the loader's usual search path rather
// than in the current directory as a relative path.
constexpr const char* kLibNames[kLibCount] = {KN_OPTIONAL_LIBS(KN_LIB_NAME)};
#undef KN_LIB_NAME

// One flag for each library, so a thread waiting for one library to load does not hold up the
// first call into another. The constructor of std::once_flag is constexpr, so the flags are ready
// before any dynamic initialiser runs, and a forwarder may be called from the constructor of a
// global object in another source file.
std::once_flag s_opened[kLibCount];
// Indexed by OptionalLib and null at start. A slot is written once, inside the call_once in
// OpenLib, and has to be read only after that call_once has returned: before then null means "not
// tried yet", afterwards it means "could not be opened". Code that reads a slot directly could not
// tell the two apart and would race with the write, since the slots are plain pointers and not
// atomics.
void* s_handles[kLibCount];

// Opened once for the whole process, on the first call of any of its
// functions, and never closed.
void* OpenLib(OptionalLib lib) {
    // Several threads may make their first call into a library together. One runs the lambda and
    // the others wait here until it has finished, so none goes on with a half-opened library. The
    // lambda returns normally when dlopen fails, so the flag is set in that case as well: a
    // library that could not be opened is not tried again in this process, even if it is installed
    // later. The static arrays need no capture; lib is copied.
    std::call_once(s_opened[lib], [lib] {
        // RTLD_NOW binds the library's undefined functions during the open, so an unresolved one
        // shows up here as a null handle and not as a crash in the middle of some later call.
        // RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards; the
        // forwarders do not need them there, as they search through the handle. The loader shares
        // an object that is already loaded under the same name, so the libcrypto.so.3 that libssl
        // depends on is the one the crypto entries use, and a BIO made through one can be handed
        // to the other.
        s_handles[lib] = dlopen(kLibNames[lib], RTLD_NOW | RTLD_LOCAL);
        // dlerror describes the latest failure of the dl functions and clears it when read, so it
        // has to be called before any further dlopen or dlsym on this thread. The message comes at
        // most once for each library, because it is printed inside the call_once. Nothing is
        // thrown and the program goes on; the null handle carries the failure to Resolve.
        if (!s_handles[lib]) std::fprintf(stderr, "Cannot open %s: %s\n", kLibNames[lib], dlerror());
    });
    // Read outside the lambda because most calls do not run it. A return from call_once happens
    // after the completed run, whichever thread made it, so the slot is visible here without a
    // lock. The result may be null and the caller has to check it.
    return s_handles[lib];
}

// Looks up the library's own definition of a function for its forwarder. The result is null both
// when the library cannot be opened and when it opens but lacks the symbol; the forwarders treat
// the two alike, though only the first prints a message. The search goes through the library and
// its dependencies and not through the program, so it cannot come back with the forwarder of the
// same name, which would then call itself without end.
void* Resolve(OptionalLib lib, const char* name) {
    // This is what ties loading to use: nothing else opens a library, so one whose forwarders are
    // never called is never loaded by this code. Each forwarder comes here on its own first call,
    // but only the first of them for a given library pays for the dlopen. After EVP_MD_CTX_new,
    // for example, the first EVP_sha256 finds the crypto handle ready and costs a single symbol
    // lookup.
    void* h = OpenLib(lib);
    // The null handle must not reach dlsym. In glibc RTLD_DEFAULT is itself a null pointer, so
    // dlsym would not fail but search the objects loaded globally in the process, and might return
    // a function from some other copy of the library.
    return h ? dlsym(h, name) : nullptr;
}
}  // namespace

// X(library, return type, name, parameters, arguments)
#define KN_OPTIONAL_FUNCTIONS(X) \
    X(crypto, const unsigned char *, ASN1_STRING_get0_data, (const ASN1_STRING *a0), (a0)) \
    X(crypto, int, ASN1_STRING_length, (const ASN1_STRING *a0), (a0)) \
    X(crypto, void, GENERAL_NAME_free, (GENERAL_NAME *a0), (a0)) \
    X(crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX *a0, unsigned char *a1, unsigned int *a2), (a0, a1, a2)) \
    X(crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX *a0, const EVP_MD *a1, ENGINE *a2), (a0, a1, a2)) \
    X(crypto, int, EVP_DigestUpdate, (EVP_MD_CTX *a0, const void *a1, size_t a2), (a0, a1, a2)) \
    X(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX *a0), (a0)) \
    X(crypto, EVP_MD_CTX *, EVP_MD_CTX_new, (), ()) \
    X(crypto, const EVP_MD *, EVP_md5, (), ()) \
    X(crypto, const EVP_MD *, EVP_sha1, (), ()) \
    X(crypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX *a0, int a1, int a2, void *a3), (a0, a1, a2, a3)) \
    X(crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX *a0), (a0)) \
    X(crypto, EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (), ()) \
    X(crypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2), (a0, a1, a2)) \
    X(crypto, int, EVP_DecryptInit_ex, (EVP_CIPHER_CTX *a0, const EVP_CIPHER *a1, ENGINE *a2, const unsigned char *a3, const unsigned char *a4), (a0, a1, a2, a3, a4)) \
    X(crypto, int, EVP_DecryptUpdate, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2, const unsigned char *a3, int a4), (a0, a1, a2, a3, a4)) \
    X(crypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2), (a0, a1, a2)) \
    X(crypto, int, EVP_EncryptInit_ex, (EVP_CIPHER_CTX *a0, const EVP_CIPHER *a1, ENGINE *a2, const unsigned char *a3, const unsigned char *a4), (a0, a1, a2, a3, a4)) \
    X(crypto, int, EVP_EncryptUpdate, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2, const unsigned char *a3, int a4), (a0, a1, a2, a3, a4)) \
    X(crypto, int, EVP_PKEY_CTX_add1_hkdf_info, (EVP_PKEY_CTX *a0, const unsigned char *a1, int a2), (a0, a1, a2)) \
    X(crypto, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX *a0), (a0)) \
    X(crypto, EVP_PKEY_CTX *, EVP_PKEY_CTX_new_id, (int a0, ENGINE *a1), (a0, a1)) \
    X(crypto, int, EVP_PKEY_CTX_set1_hkdf_key, (EVP_PKEY_CTX *a0, const unsigned char *a1, int a2), (a0, a1, a2)) \
    X(crypto, int, EVP_PKEY_CTX_set1_hkdf_salt, (EVP_PKEY_CTX *a0, const unsigned char *a1, int a2), (a0, a1, a2)) \
    X(crypto, int, EVP_PKEY_CTX_set_hkdf_md, (EVP_PKEY_CTX *a0, const EVP_MD *a1), (a0, a1)) \
    X(crypto, int, EVP_PKEY_derive, (EVP_PKEY_CTX *a0, unsigned char *a1, size_t *a2), (a0, a1, a2)) \
    X(crypto, int, EVP_PKEY_derive_init, (EVP_PKEY_CTX *a0), (a0)) \
    X(crypto, const EVP_CIPHER *, EVP_aes_256_gcm, (), ()) \
    X(crypto, const EVP_MD *, EVP_sha256, (), ()) \
    X(crypto, int, RAND_bytes, (unsigned char *a0, int a1), (a0, a1)) \
    X(crypto, int, BIO_free, (BIO *a0), (a0)) \
    X(crypto, int, BIO_new_bio_pair, (BIO **a0, size_t a1, BIO **a2, size_t a3), (a0, a1, a2, a3)) \
    X(crypto, int, BIO_read, (BIO *a0, void *a1, int a2), (a0, a1, a2)) \
    X(crypto, int, BIO_write, (BIO *a0, const void *a1, int a2), (a0, a1, a2)) \
    X(crypto, void, ERR_clear_error, (), ()) \
    X(crypto, int, OPENSSL_sk_num, (const OPENSSL_STACK *a0), (a0)) \
    X(crypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK *a0, void (*a1)(void *)), (a0, a1)) \
    X(crypto, void *, OPENSSL_sk_value, (const OPENSSL_STACK *a0, int a1), (a0, a1)) \
    X(crypto, ASN1_STRING *, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY *a0), (a0)) \
    X(crypto, X509_NAME_ENTRY *, X509_NAME_get_entry, (const X509_NAME *a0, int a1), (a0, a1)) \
    X(crypto, int, X509_NAME_get_index_by_NID, (const X509_NAME *a0, int a1, int a2), (a0, a1, a2)) \
    X(crypto, void, X509_free, (X509 *a0), (a0)) \
    X(crypto, void *, X509_get_ext_d2i, (const X509 *a0, int a1, int *a2, int *a3), (a0, a1, a2, a3)) \
    X(crypto, X509_NAME *, X509_get_subject_name, (const X509 *a0), (a0)) \
    X(crypto, void, ERR_print_errors_cb, (int (*a0)(const char *str, size_t len, void *u), void *a1), (a0, a1)) \
    X(ssl, int, OPENSSL_init_ssl, (uint64_t a0, const OPENSSL_INIT_SETTINGS *a1), (a0, a1)) \
    X(ssl, void, SSL_CTX_free, (SSL_CTX *a0), (a0)) \
    X(ssl, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *a0), (a0)) \
    X(ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX *a0), (a0)) \
    X(ssl, void, SSL_CTX_set_verify, (SSL_CTX *a0, int a1, SSL_verify_cb a2), (a0, a1, a2)) \
    X(ssl, const SSL_METHOD *, TLS_client_method, (), ()) \
    X(ssl, int, SSL_connect, (SSL *a0), (a0)) \
    X(ssl, long, SSL_ctrl, (SSL *a0, int a1, long a2, void *a3), (a0, a1, a2, a3)) \
    X(ssl, void, SSL_free, (SSL *a0), (a0)) \
    X(ssl, X509 *, SSL_get1_peer_certificate, (const SSL *a0), (a0)) \
    X(ssl, int, SSL_get_error, (const SSL *a0, int a1), (a0, a1)) \
    X(ssl, SSL *, SSL_new, (SSL_CTX *a0), (a0)) \
    X(ssl, int, SSL_peek, (SSL *a0, void *a1, int a2), (a0, a1, a2)) \
    X(ssl, int, SSL_pending, (const SSL *a0), (a0)) \
    X(ssl, int, SSL_read, (SSL *a0, void *a1, int a2), (a0, a1, a2)) \
    X(ssl, void, SSL_set_bio, (SSL *a0, BIO *a1, BIO *a2), (a0, a1, a2)) \
    X(ssl, void, SSL_set_connect_state, (SSL *a0), (a0)) \
    X(ssl, void, SSL_set_verify, (SSL *a0, int a1, SSL_verify_cb a2), (a0, a1, a2)) \
    X(ssl, int, SSL_write, (SSL *a0, const void *a1, int a2), (a0, a1, a2)) \
    X(zip, int, zip_close, (zip_t *a0), (a0)) \
    X(zip, void, zip_discard, (zip_t *a0), (a0)) \
    X(zip, void, zip_error_fini, (zip_error_t *a0), (a0)) \
    X(zip, void, zip_error_init, (zip_error_t *a0), (a0)) \
    X(zip, zip_int64_t, zip_file_add, (zip_t *a0, const char *a1, zip_source_t *a2, zip_flags_t a3), (a0, a1, a2, a3)) \
    X(zip, zip_t *, zip_open_from_source, (zip_source_t *a0, int a1, zip_error_t *a2), (a0, a1, a2)) \
    X(zip, int, zip_set_file_compression, (zip_t *a0, zip_uint64_t a1, zip_int32_t a2, zip_uint32_t a3), (a0, a1, a2, a3)) \
    X(zip, zip_source_t *, zip_source_buffer, (zip_t *a0, const void *a1, zip_uint64_t a2, int a3), (a0, a1, a2, a3)) \
    X(zip, zip_source_t *, zip_source_buffer_create, (const void *a0, zip_uint64_t a1, int a2, zip_error_t *a3), (a0, a1, a2, a3)) \
    X(zip, int, zip_source_close, (zip_source_t *a0), (a0)) \
    X(zip, void, zip_source_free, (zip_source_t *a0), (a0)) \
    X(zip, void, zip_source_keep, (zip_source_t *a0), (a0)) \
    X(zip, int, zip_source_open, (zip_source_t *a0), (a0)) \
    X(zip, zip_int64_t, zip_source_read, (zip_source_t *a0, void *a1, zip_uint64_t a2), (a0, a1, a2)) \
    X(zip, int, zip_source_seek, (zip_source_t *a0, zip_int64_t a1, int a2), (a0, a1, a2)) \
    X(zip, zip_int64_t, zip_source_tell, (zip_source_t *a0), (a0)) \
    X(zip, int, zip_fclose, (zip_file_t *a0), (a0)) \
    X(zip, int, zip_file_get_external_attributes, (zip_t *a0, zip_uint64_t a1, zip_flags_t a2, zip_uint8_t *a3, zip_uint32_t *a4), (a0, a1, a2, a3, a4)) \
    X(zip, zip_file_t *, zip_fopen_index, (zip_t *a0, zip_uint64_t a1, zip_flags_t a2), (a0, a1, a2)) \
    X(zip, zip_int64_t, zip_fread, (zip_file_t *a0, void *a1, zip_uint64_t a2), (a0, a1, a2)) \
    X(zip, const char *, zip_get_name, (zip_t *a0, zip_uint64_t a1, zip_flags_t a2), (a0, a1, a2)) \
    X(zip, zip_int64_t, zip_get_num_entries, (zip_t *a0, zip_flags_t a1), (a0, a1)) \
    X(zip, zip_t *, zip_open, (const char *a0, int a1, int *a2), (a0, a1, a2)) \
    X(zip, int, zip_stat_index, (zip_t *a0, zip_uint64_t a1, zip_flags_t a2, zip_stat_t *a3), (a0, a1, a2, a3)) \
    X(zip, void, zip_stat_init, (zip_stat_t *a0), (a0)) \
    X(freetype, FT_Error, FT_Done_Face, (FT_Face a0), (a0)) \
    X(freetype, FT_Error, FT_Done_FreeType, (FT_Library a0), (a0)) \
    X(freetype, FT_UInt, FT_Get_Char_Index, (FT_Face a0, FT_ULong a1), (a0, a1)) \
    X(freetype, FT_ULong, FT_Get_First_Char, (FT_Face a0, FT_UInt *a1), (a0, a1)) \
    X(freetype, FT_Error, FT_Get_Kerning, (FT_Face a0, FT_UInt a1, FT_UInt a2, FT_UInt a3, FT_Vector *a4), (a0, a1, a2, a3, a4)) \
    X(freetype, FT_ULong, FT_Get_Next_Char, (FT_Face a0, FT_ULong a1, FT_UInt *a2), (a0, a1, a2)) \
    X(freetype, FT_Error, FT_Init_FreeType, (FT_Library *a0), (a0)) \
    X(freetype, FT_Error, FT_Load_Glyph, (FT_Face a0, FT_UInt a1, FT_Int32 a2), (a0, a1, a2)) \
    X(freetype, FT_Error, FT_New_Face, (FT_Library a0, const char* a1, FT_Long a2, FT_Face* a3), (a0, a1, a2, a3)) \
    X(freetype, FT_Error, FT_New_Memory_Face, (FT_Library a0, const FT_Byte*a1, FT_Long a2, FT_Long a3, FT_Face *a4), (a0, a1, a2, a3, a4)) \
    X(freetype, FT_Error, FT_Property_Get, (FT_Library a0, const FT_String*a1, const FT_String*a2, void*a3), (a0, a1, a2, a3)) \
    X(freetype, FT_Error, FT_Property_Set, (FT_Library a0, const FT_String*a1, const FT_String*a2, const void*a3), (a0, a1, a2, a3)) \
    X(freetype, FT_Error, FT_Render_Glyph, (FT_GlyphSlot a0, FT_Render_Mode a1), (a0, a1)) \
    X(freetype, FT_Error, FT_Select_Charmap, (FT_Face a0, FT_Encoding a1), (a0, a1)) \
    X(freetype, FT_Error, FT_Set_Char_Size, (FT_Face a0, FT_F26Dot6 a1, FT_F26Dot6 a2, FT_UInt a3, FT_UInt a4), (a0, a1, a2, a3, a4)) \
    X(png, png_infop, png_create_info_struct, (png_const_structrp a0), (a0)) \
    X(png, png_structp, png_create_read_struct_2, (png_const_charp a0, png_voidp a1, png_error_ptr a2, png_error_ptr a3, png_voidp a4, png_malloc_ptr a5, png_free_ptr a6), (a0, a1, a2, a3, a4, a5, a6)) \
    X(png, png_structp, png_create_write_struct, (png_const_charp a0, png_voidp a1, png_error_ptr a2, png_error_ptr a3), (a0, a1, a2, a3)) \
    X(png, void, png_destroy_read_struct, (png_structpp a0, png_infopp a1, png_infopp a2), (a0, a1, a2)) \
    X(png, void, png_destroy_write_struct, (png_structpp a0, png_infopp a1), (a0, a1)) \
    X(png, png_uint_32, png_get_IHDR, (png_const_structrp a0, png_const_inforp a1, png_uint_32 *a2, png_uint_32 *a3, int *a4, int *a5, int *a6, int *a7, int *a8), (a0, a1, a2, a3, a4, a5, a6, a7, a8)) \
    X(png, png_voidp, png_get_io_ptr, (png_const_structrp a0), (a0)) \
    X(png, size_t, png_get_rowbytes, (png_const_structrp a0, png_const_inforp a1), (a0, a1)) \
    X(png, png_uint_32, png_get_valid, (png_const_structrp a0, png_const_inforp a1, png_uint_32 a2), (a0, a1, a2)) \
    X(png, void, png_init_io, (png_structrp a0, png_FILE_p a1), (a0, a1)) \
    X(png, void, png_read_image, (png_structrp a0, png_bytepp a1), (a0, a1)) \
    X(png, void, png_read_info, (png_structrp a0, png_inforp a1), (a0, a1)) \
    X(png, void, png_read_update_info, (png_structrp a0, png_inforp a1), (a0, a1)) \
    X(png, void, png_set_IHDR, (png_const_structrp a0, png_inforp a1, png_uint_32 a2, png_uint_32 a3, int a4, int a5, int a6, int a7, int a8), (a0, a1, a2, a3, a4, a5, a6, a7, a8)) \
    X(png, void, png_set_add_alpha, (png_structrp a0, png_uint_32 a1, int a2), (a0, a1, a2)) \
    X(png, void, png_set_chunk_malloc_max, (png_structrp a0, png_alloc_size_t a1), (a0, a1)) \
    X(png, void, png_set_expand, (png_structrp a0), (a0)) \
    X(png, void, png_set_gray_to_rgb, (png_structrp a0), (a0)) \
    X(png, int, png_set_interlace_handling, (png_structrp a0), (a0)) \
    X(png, void, png_set_keep_unknown_chunks, (png_structrp a0, int a1, png_const_bytep a2, int a3), (a0, a1, a2, a3)) \
    X(png, jmp_buf*, png_set_longjmp_fn, (png_structrp a0, png_longjmp_ptr a1, size_t a2), (a0, a1, a2)) \
    X(png, void, png_set_read_fn, (png_structrp a0, png_voidp a1, png_rw_ptr a2), (a0, a1, a2)) \
    X(png, void, png_set_scale_16, (png_structrp a0), (a0)) \
    X(png, void, png_set_sig_bytes, (png_structrp a0, int a1), (a0, a1)) \
    X(png, void, png_set_tRNS_to_alpha, (png_structrp a0), (a0)) \
    X(png, void, png_set_user_limits, (png_structrp a0, png_uint_32 a1, png_uint_32 a2), (a0, a1, a2)) \
    X(png, int, png_sig_cmp, (png_const_bytep a0, size_t a1, size_t a2), (a0, a1, a2)) \
    X(png, void, png_write_end, (png_structrp a0, png_inforp a1), (a0, a1)) \
    X(png, void, png_write_image, (png_structrp a0, png_bytepp a1), (a0, a1)) \
    X(png, void, png_write_info, (png_structrp a0, png_const_inforp a1), (a0, a1)) \
    X(png, void, png_write_row, (png_structrp a0, png_const_bytep a1), (a0, a1)) \
    X(jpeg, void, jpeg_CreateDecompress, (j_decompress_ptr a0, int a1, size_t a2), (a0, a1, a2)) \
    X(jpeg, void, jpeg_calc_output_dimensions, (j_decompress_ptr a0), (a0)) \
    X(jpeg, void, jpeg_destroy_decompress, (j_decompress_ptr a0), (a0)) \
    X(jpeg, boolean, jpeg_finish_decompress, (j_decompress_ptr a0), (a0)) \
    X(jpeg, int, jpeg_read_header, (j_decompress_ptr a0, boolean a1), (a0, a1)) \
    X(jpeg, JDIMENSION, jpeg_read_scanlines, (j_decompress_ptr a0, JSAMPARRAY a1, JDIMENSION a2), (a0, a1, a2)) \
    X(jpeg, boolean, jpeg_resync_to_restart, (j_decompress_ptr a0, int a1), (a0, a1)) \
    X(jpeg, boolean, jpeg_start_decompress, (j_decompress_ptr a0), (a0)) \
    X(jpeg, struct jpeg_error_mgr *, jpeg_std_error, (struct jpeg_error_mgr *a0), (a0)) \
    X(gif, int, DGifCloseFile, (GifFileType *a0, int *a1), (a0, a1)) \
    X(gif, int, DGifGetExtension, (GifFileType *a0, int *a1, GifByteType **a2), (a0, a1, a2)) \
    X(gif, int, DGifGetExtensionNext, (GifFileType *a0, GifByteType **a1), (a0, a1)) \
    X(gif, int, DGifGetImageDesc, (GifFileType *a0), (a0)) \
    X(gif, int, DGifGetLine, (GifFileType *a0, GifPixelType *a1, int a2), (a0, a1, a2)) \
    X(gif, int, DGifGetRecordType, (GifFileType *a0, GifRecordType *a1), (a0, a1)) \
    X(gif, GifFileType *, DGifOpen, (void *a0, InputFunc a1, int *a2), (a0, a1, a2)) \
    X(gif, int, EGifCloseFile, (GifFileType *a0, int *a1), (a0, a1)) \
    X(gif, size_t, EGifGCBToExtension, (const GraphicsControlBlock *a0, GifByteType *a1), (a0, a1)) \
    X(gif, GifFileType *, EGifOpen, (void *a0, OutputFunc a1, int *a2), (a0, a1, a2)) \
    X(gif, int, EGifPutExtension, (GifFileType *a0, const int a1, const int a2, const void *a3), (a0, a1, a2, a3)) \
    X(gif, int, EGifPutExtensionBlock, (GifFileType *a0, const int a1, const void *a2), (a0, a1, a2)) \
    X(gif, int, EGifPutExtensionLeader, (GifFileType *a0, const int a1), (a0, a1)) \
    X(gif, int, EGifPutExtensionTrailer, (GifFileType *a0), (a0)) \
    X(gif, int, EGifPutImageDesc, (GifFileType *a0, const int a1, const int a2, const int a3, const int a4, const bool a5, const ColorMapObject *a6), (a0, a1, a2, a3, a4, a5, a6)) \
    X(gif, int, EGifPutLine, (GifFileType *a0, GifPixelType *a1, int a2), (a0, a1, a2)) \
    X(gif, int, EGifPutScreenDesc, (GifFileType *a0, const int a1, const int a2, const int a3, const int a4, const ColorMapObject *a5), (a0, a1, a2, a3, a4, a5)) \
    X(gif, void, EGifSetGifVersion, (GifFileType *a0, const bool a1), (a0, a1)) \
    X(gif, void, GifFreeMapObject, (ColorMapObject *a0), (a0)) \
    X(gif, ColorMapObject *, GifMakeMapObject, (int a0, const GifColorType *a1), (a0, a1)) \
    X(vorbis, int, ov_clear, (OggVorbis_File *a0), (a0)) \
    X(vorbis, vorbis_info *, ov_info, (OggVorbis_File *a0, int a1), (a0, a1)) \
    X(vorbis, int, ov_open_callbacks, (void *a0, OggVorbis_File *a1, const char *a2, long a3, ov_callbacks a4), (a0, a1, a2, a3, a4)) \
    X(vorbis, int, ov_pcm_seek, (OggVorbis_File *a0, ogg_int64_t a1), (a0, a1)) \
    X(vorbis, ogg_int64_t, ov_pcm_tell, (OggVorbis_File *a0), (a0)) \
    X(vorbis, ogg_int64_t, ov_pcm_total, (OggVorbis_File *a0, int a1), (a0, a1)) \
    X(vorbis, int, ov_raw_seek, (OggVorbis_File *a0, ogg_int64_t a1), (a0, a1)) \
    X(vorbis, ogg_int64_t, ov_raw_total, (OggVorbis_File *a0, int a1), (a0, a1)) \
    X(vorbis, long, ov_read, (OggVorbis_File *a0, char *a1, int a2, int *a3), (a0, a1, a2, a3)) \
    X(vorbis, int, ov_time_seek, (OggVorbis_File *a0, ogg_int64_t a1), (a0, a1)) \
    X(vorbis, ogg_int64_t, ov_time_total, (OggVorbis_File *a0, int a1), (a0, a1)) \
    X(bz2, int, BZ2_bzBuffToBuffDecompress, (char*a0, unsigned int*a1, char*a2, unsigned int a3, int a4, int a5), (a0, a1, a2, a3, a4, a5)) \
    X(jsonc, int, json_object_array_add, (struct json_object *a0, struct json_object *a1), (a0, a1)) \
    X(jsonc, struct json_object *, json_object_array_get_idx, (const struct json_object *a0, size_t a1), (a0, a1)) \
    X(jsonc, size_t, json_object_array_length, (const struct json_object *a0), (a0)) \
    X(jsonc, json_bool, json_object_get_boolean, (const struct json_object *a0), (a0)) \
    X(jsonc, double, json_object_get_double, (const struct json_object *a0), (a0)) \
    X(jsonc, int32_t, json_object_get_int, (const struct json_object *a0), (a0)) \
    X(jsonc, int64_t, json_object_get_int64, (const struct json_object *a0), (a0)) \
    X(jsonc, struct lh_table *, json_object_get_object, (const struct json_object *a0), (a0)) \
    X(jsonc, const char *, json_object_get_string, (struct json_object *a0), (a0)) \
    X(jsonc, int, json_object_get_string_len, (const struct json_object *a0), (a0)) \
    X(jsonc, enum json_type, json_object_get_type, (const struct json_object *a0), (a0)) \
    X(jsonc, int, json_object_is_type, (const struct json_object *a0, enum json_type a1), (a0, a1)) \
    X(jsonc, struct json_object *, json_object_new_array, (), ()) \
    X(jsonc, struct json_object *, json_object_new_array_ext, (int a0), (a0)) \
    X(jsonc, struct json_object *, json_object_new_boolean, (json_bool a0), (a0)) \
    X(jsonc, struct json_object *, json_object_new_double, (double a0), (a0)) \
    X(jsonc, struct json_object *, json_object_new_double_s, (double a0, const char *a1), (a0, a1)) \
    X(jsonc, struct json_object *, json_object_new_int64, (int64_t a0), (a0)) \
    X(jsonc, struct json_object *, json_object_new_object, (), ()) \
    X(jsonc, struct json_object *, json_object_new_string, (const char *a0), (a0)) \
    X(jsonc, struct json_object *, json_object_new_string_len, (const char *a0, const int a1), (a0, a1)) \
    X(jsonc, int, json_object_object_add, (struct json_object *a0, const char *a1, struct json_object *a2), (a0, a1, a2)) \
    X(jsonc, json_bool, json_object_object_get_ex, (const struct json_object *a0, const char *a1, struct json_object **a2), (a0, a1, a2)) \
    X(jsonc, int, json_object_put, (struct json_object *a0), (a0)) \
    X(jsonc, const char *, json_object_to_json_string, (struct json_object *a0), (a0)) \
    X(jsonc, const char *, json_object_to_json_string_ext, (struct json_object *a0, int a1), (a0, a1)) \
    X(jsonc, const char *, json_tokener_error_desc, (enum json_tokener_error a0), (a0)) \
    X(jsonc, void, json_tokener_free, (struct json_tokener *a0), (a0)) \
    X(jsonc, enum json_tokener_error, json_tokener_get_error, (struct json_tokener *a0), (a0)) \
    X(jsonc, struct json_tokener *, json_tokener_new, (), ()) \
    X(jsonc, struct json_tokener *, json_tokener_new_ex, (int a0), (a0)) \
    X(jsonc, struct json_object *, json_tokener_parse_ex, (struct json_tokener *a0, const char *a1, int a2), (a0, a1, a2)) \
    X(stb, int, stbrp_pack_rects, (stbrp_context *a0, stbrp_rect *a1, int a2), (a0, a1, a2)) \
    X(stb, int, stbtt_FindGlyphIndex, (const stbtt_fontinfo *a0, int a1), (a0, a1)) \
    X(stb, int, stbtt_GetFontOffsetForIndex, (const unsigned char *a0, int a1), (a0, a1)) \
    X(stb, void, stbtt_GetFontVMetrics, (const stbtt_fontinfo *a0, int *a1, int *a2, int *a3), (a0, a1, a2, a3)) \
    X(stb, void, stbtt_GetGlyphBitmapBoxSubpixel, (const stbtt_fontinfo *a0, int a1, float a2, float a3, float a4, float a5, int *a6, int *a7, int *a8, int *a9), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)) \
    X(stb, void, stbtt_GetPackedQuad, (const stbtt_packedchar *a0, int a1, int a2, int a3, float *a4, float *a5, stbtt_aligned_quad *a6, int a7), (a0, a1, a2, a3, a4, a5, a6, a7)) \
    X(stb, int, stbtt_InitFont, (stbtt_fontinfo *a0, const unsigned char *a1, int a2), (a0, a1, a2)) \
    X(stb, int, stbtt_PackBegin, (stbtt_pack_context *a0, unsigned char *a1, int a2, int a3, int a4, int a5, void *a6), (a0, a1, a2, a3, a4, a5, a6)) \
    X(stb, void, stbtt_PackEnd, (stbtt_pack_context *a0), (a0)) \
    X(stb, int, stbtt_PackFontRangesRenderIntoRects, (stbtt_pack_context *a0, const stbtt_fontinfo *a1, stbtt_pack_range *a2, int a3, stbrp_rect *a4), (a0, a1, a2, a3, a4)) \
    X(stb, float, stbtt_ScaleForMappingEmToPixels, (const stbtt_fontinfo *a0, float a1), (a0, a1)) \
    X(stb, float, stbtt_ScaleForPixelHeight, (const stbtt_fontinfo *a0, float a1), (a0, a1))

// The same for functions that never return (they raise the library's error).
#define KN_OPTIONAL_NORETURN_FUNCTIONS(X) \
    X(png, void, png_error, (png_const_structrp a0, png_const_charp a1), (a0, a1)) \
    X(png, void, png_longjmp, (png_const_structrp a0, int a1), (a0, a1))

// Defines one forwarder. The static is initialised once, on the first call and safely between
// threads; a null result is kept too. Parameters and arguments arrive in their parentheses, so
// their commas stay within one macro argument. If zip_open finds no library, decltype(fn args)()
// is a null zip_t pointer, and output parameters are left as the caller set them; for a void
// function the expression is void(), which may be returned. Keep objects with destructors out of
// the body: libpng and libjpeg error handlers may longjmp across this frame, which would skip
// them.
#define KN_FORWARD(lib, ret, name, params, args)                                                \
    extern "C" ret name params {                                                                \
        static const auto fn = reinterpret_cast<decltype(&name)>(Resolve(kLib_##lib, #name));  \
        if (!fn) return decltype(fn args)();                                                    \
        return fn args;                                                                         \
    }
// Expands to one function for each entry, outside the unnamed namespace because calls from other
// source files must link to them. The headers have already declared these names, so an entry whose
// parameters or return type differ from the header fails to compile, and the hidden visibility
// given to those declarations carries over to the definitions. Some entries are names that callers
// seldom write, because header macros or inline functions lead to them: jpeg_create_decompress
// becomes jpeg_CreateDecompress, and the typed sk_ functions of OpenSSL use OPENSSL_sk_num and
// OPENSSL_sk_value. Functions that do not return stay out of this list, since this forwarder comes
// back to its caller when the lookup fails.
KN_OPTIONAL_FUNCTIONS(KN_FORWARD)
#undef KN_FORWARD

#define KN_FORWARD_NORETURN(lib, ret, name, params, args)                                       \
    extern "C" ret name params {                                                                \
        static const auto fn = reinterpret_cast<decltype(&name)>(Resolve(kLib_##lib, #name));  \
        if (fn) fn args;                                                                        \
        std::abort();                                                                           \
    }
KN_OPTIONAL_NORETURN_FUNCTIONS(KN_FORWARD_NORETURN)
#undef KN_FORWARD_NORETURN
