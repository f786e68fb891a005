# libcurl (multi interface) for HTTP requests: only its header here, the
# transport opens the library on the first request (src/net/Http_Linux).
# OpenSSL's libssl for TLS streams of the socket layer, opened on first use
# like libcrypto (src/core/OptionalLibs).
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
target_include_directories(kestrelon_rt PRIVATE ${CURL_INCLUDE_DIRS})
target_include_directories(kestrelon_rt PUBLIC ${OPENSSL_INCLUDE_DIR})
