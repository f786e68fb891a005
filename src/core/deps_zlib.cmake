# zlib for the byte stream's whole-stream compression (and the image codecs'
# compressed formats). Linked from its archive where there is one: one
# library fewer for the loader to open and relocate at start-up.
pkg_check_modules(KN_CORE_ZLIB REQUIRED IMPORTED_TARGET zlib)
find_library(KN_CORE_ZLIB_ARCHIVE NAMES libz.a)
if(KN_CORE_ZLIB_ARCHIVE)
  target_include_directories(kestrelon_rt PUBLIC ${KN_CORE_ZLIB_INCLUDE_DIRS})
  target_link_libraries(kestrelon_rt PUBLIC ${KN_CORE_ZLIB_ARCHIVE})
else()
  target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_CORE_ZLIB)
endif()
