# The in-game debug overlay's GUI: Debian's Dear ImGui (libimgui-dev) with stb.
pkg_check_modules(KN_IMGUI REQUIRED IMPORTED_TARGET imgui)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_IMGUI)
