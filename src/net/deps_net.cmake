# libcurl (multi interface) for HTTP requests: only its header here, the
# transport opens the library on the first request (src/net/Http_Linux).
# OpenSSL's libssl for TLS streams of the socket layer.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
target_include_directories(kestrelon_rt PRIVATE ${CURL_INCLUDE_DIRS})
target_link_libraries(kestrelon_rt PUBLIC OpenSSL::SSL)
