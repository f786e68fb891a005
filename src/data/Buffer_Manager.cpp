// The buffer builtins of the "Buffers.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

static const BuiltinRow kBufferRows[] = {
    {"buffer_create", 3}, {"buffer_delete", 1}, {"buffer_exists", 1}, {"buffer_get_type", 1},
    {"buffer_get_alignment", 1}, {"buffer_get_size", 1}, {"buffer_tell", 1}, {"buffer_get_address", 1},
    {"buffer_sizeof", 1}, {"buffer_resize", 2}, {"buffer_set_used_size", 2}, {"buffer_write", 3},
    {"buffer_read", 2}, {"buffer_peek", 3}, {"buffer_poke", 4}, {"buffer_seek", 3}, {"buffer_fill", 5},
    {"buffer_copy", 5}, {"buffer_copy_stride", 8}, {"buffer_save", 2}, {"buffer_save_ext", 4},
    {"buffer_load", 1}, {"buffer_load_ext", 3}, {"buffer_load_partial", 5}, {"buffer_save_async", 4},
    {"buffer_load_async", 4}, {"buffer_async_group_begin", 1}, {"buffer_async_group_end", 0},
    {"buffer_async_group_option", 2}, {"buffer_md5", 3}, {"buffer_sha1", 3}, {"buffer_crc32", 3},
    {"buffer_base64_encode", 3}, {"buffer_base64_decode", 1}, {"buffer_base64_decode_ext", 3},
    {"buffer_compress", 3}, {"buffer_decompress", 1}, {"buffer_get_surface", 3}, {"buffer_set_surface", 3},
    {"buffer_create_from_vertex_buffer", 3}, {"buffer_create_from_vertex_buffer_ext", 5},
    {"buffer_copy_from_vertex_buffer", 5},
};

void Buffer_RegisterBuiltins() { Builtin_RegisterRows(kBufferRows); }
