# zlib for the byte stream's whole-stream compression.
pkg_check_modules(KN_CORE_ZLIB REQUIRED IMPORTED_TARGET zlib)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_CORE_ZLIB)
