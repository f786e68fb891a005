# Image codecs of the graphics core: PNG (with zlib), JPEG, GIF and bzip2 for
# the compressed variant of the runner's own image format.
pkg_check_modules(KN_PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(KN_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(KN_GIF REQUIRED IMPORTED_TARGET libgif)
pkg_check_modules(KN_ZLIB REQUIRED IMPORTED_TARGET zlib)
find_package(BZip2 REQUIRED)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_PNG PkgConfig::KN_JPEG PkgConfig::KN_GIF
  PkgConfig::KN_ZLIB BZip2::BZip2)
