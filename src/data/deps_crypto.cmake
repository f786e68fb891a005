# OpenSSL's libcrypto for the secure map files (key derivation, AES-GCM) and
# the digests: only its headers here, the library is opened on first use
# (src/core/OptionalLibs).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_include_directories(kestrelon_rt PUBLIC ${OPENSSL_INCLUDE_DIR})
