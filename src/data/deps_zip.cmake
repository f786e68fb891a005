# libzip for the zip builtins (extraction and archive building).
pkg_check_modules(KN_DATA_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_DATA_LIBZIP)
