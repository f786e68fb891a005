# The in-game debug overlay's GUI: Debian's Dear ImGui (libimgui-dev) with stb.
pkg_check_modules(KN_IMGUI REQUIRED IMPORTED_TARGET imgui)
# The static ImGui library is linked; the stb font packer it calls is opened
# on first use (src/core/OptionalLibs).
find_library(KN_IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
target_include_directories(kestrelon_rt PUBLIC ${KN_IMGUI_INCLUDE_DIRS})
target_link_libraries(kestrelon_rt PUBLIC ${KN_IMGUI_LIBRARY})
