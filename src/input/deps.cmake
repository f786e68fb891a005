# The built-in controller mapping text: the public controller database that
# the system's controller library (libsdl2-dev) carries built in, listed at
# build time by tools/padmapgen into a source file of the runtime. Only that
# tool links the library; the runner does not.
pkg_check_modules(KN_SDL2 REQUIRED IMPORTED_TARGET sdl2)
add_executable(kn_padmapgen ${CMAKE_SOURCE_DIR}/tools/padmapgen/kn_padmapgen.cpp)
target_link_libraries(kn_padmapgen PRIVATE PkgConfig::KN_SDL2)
set(KN_PAD_MAPPING_SOURCE ${CMAKE_BINARY_DIR}/generated/GamepadMappingData.cpp)
add_custom_command(OUTPUT ${KN_PAD_MAPPING_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  # The library keeps some start-up allocations to the end of the process.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
    $<TARGET_FILE:kn_padmapgen> ${CMAKE_SOURCE_DIR}/tools/padmapgen/extra-rows.txt ${KN_PAD_MAPPING_SOURCE}
  DEPENDS kn_padmapgen ${CMAKE_SOURCE_DIR}/tools/padmapgen/extra-rows.txt
  COMMENT "Listing the built-in controller mappings")
target_sources(kestrelon_rt PRIVATE ${KN_PAD_MAPPING_SOURCE})
