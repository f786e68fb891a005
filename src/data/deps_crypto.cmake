# OpenSSL's libcrypto for the secure map files (key derivation, AES-GCM).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(kestrelon_rt PUBLIC OpenSSL::Crypto)
