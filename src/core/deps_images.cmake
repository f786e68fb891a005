# The image codecs (ImageDecode.h): PNG (with zlib), JPEG, GIF and bzip2 for
# the compressed variant of the runner's own image format.
pkg_check_modules(KN_PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(KN_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(KN_GIF REQUIRED IMPORTED_TARGET libgif)
find_package(BZip2 REQUIRED)
# zlib comes with the core (src/core/deps_zlib); the image codecs and bzip2
# are opened on first use (src/core/OptionalLibs): only their headers here.
target_include_directories(kestrelon_rt PUBLIC ${KN_PNG_INCLUDE_DIRS} ${KN_JPEG_INCLUDE_DIRS} ${KN_GIF_INCLUDE_DIRS}
  ${BZIP2_INCLUDE_DIRS})
