# json-c for struct to JSON. It has no allocator hook: its objects are
# allocated by its own allocator, not the memory manager.
pkg_check_modules(KN_CORE_JSONC REQUIRED IMPORTED_TARGET json-c)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_CORE_JSONC)
