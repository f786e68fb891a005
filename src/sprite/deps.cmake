# TrueType and OpenType fonts (font_add) and the glyph cache.
pkg_check_modules(KN_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_package(ZLIB REQUIRED)
# Opened on first use (src/core/OptionalLibs): only the headers here.
target_include_directories(kestrelon_rt PUBLIC ${KN_FREETYPE_INCLUDE_DIRS})

# The built-in fonts: DejaVu Sans (fonts-dejavu-core) rendered at build time
# into a source file of the runtime.
find_file(KN_DEJAVU_SANS DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu REQUIRED NO_DEFAULT_PATH)
add_executable(kn_fontgen ${CMAKE_SOURCE_DIR}/tools/fontgen/kn_fontgen.cpp
  ${CMAKE_SOURCE_DIR}/tools/gamewriter/FontRaster.cpp ${CMAKE_SOURCE_DIR}/tools/embedgen/EmbeddedTable.cpp)
target_include_directories(kn_fontgen PRIVATE ${CMAKE_SOURCE_DIR}/tools/gamewriter ${CMAKE_SOURCE_DIR}/tools/embedgen)
target_link_libraries(kn_fontgen PRIVATE PkgConfig::KN_FREETYPE ZLIB::ZLIB)
set(KN_BUILTIN_FONT_SOURCE ${CMAKE_BINARY_DIR}/generated/BuiltinFontData.cpp)
# The same run writes the embedded image table (its glyph sheet is the bitmap
# sheet), which src/run/EmbeddedImage registers.
set(KN_EMBEDDED_TABLE_SOURCE ${CMAKE_BINARY_DIR}/generated/EmbeddedImageTable.cpp)
add_custom_command(OUTPUT ${KN_BUILTIN_FONT_SOURCE} ${KN_EMBEDDED_TABLE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kn_fontgen ${KN_DEJAVU_SANS} ${KN_BUILTIN_FONT_SOURCE} ${KN_EMBEDDED_TABLE_SOURCE}
  DEPENDS kn_fontgen ${KN_DEJAVU_SANS} ${CMAKE_SOURCE_DIR}/tools/embedgen/EmbeddedTable.cpp
  COMMENT "Rendering the built-in fonts")
target_sources(kestrelon_rt PRIVATE ${KN_BUILTIN_FONT_SOURCE} ${KN_EMBEDDED_TABLE_SOURCE})
