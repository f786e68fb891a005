# json-c for struct to JSON. It has no allocator hook: its objects are
# allocated by its own allocator, not the memory manager.
pkg_check_modules(KN_CORE_JSONC REQUIRED IMPORTED_TARGET json-c)
# Opened on first use (src/core/OptionalLibs): only the headers here.
target_include_directories(kestrelon_rt PUBLIC ${KN_CORE_JSONC_INCLUDE_DIRS})
