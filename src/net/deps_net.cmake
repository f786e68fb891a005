# libcurl (multi interface) for HTTP requests; OpenSSL's libssl for TLS
# streams of the socket layer.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
target_link_libraries(kestrelon_rt PUBLIC CURL::libcurl OpenSSL::SSL)
