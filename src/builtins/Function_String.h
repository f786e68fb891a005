// The script text builtins: conversion and formatting (string, string_format,
// chr, case mapping, joining) and searching, editing, splitting and trimming.
// Texts are UTF-8; a character's length is decided by its first byte alone
// and positions count characters from 1.
#pragma once
#include <cstdint>

class StringBuilder;

// Appends format to out with every "{i}" (i < n, written without leading
// zeros) replaced by values[i]. Value texts are never scanned again; a
// placeholder numbered n or more, and any other brace, stays as it is.
void String_FormatPlaceholders(StringBuilder& out, const char* format, int32_t formatLength,
                               const char* const* values, const int32_t* lengths, int32_t n);

void String_ProvideBuiltins();
