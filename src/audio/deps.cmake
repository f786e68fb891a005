# Tremor (integer Ogg Vorbis decoding) for sounds decoded whole at load. The
# system OpenAL library is opened at run time with dlopen and never linked.
pkg_check_modules(KN_AUDIO_TREMOR REQUIRED IMPORTED_TARGET vorbisidec ogg)
# Opened on first use (src/core/OptionalLibs): only the headers here.
target_include_directories(kestrelon_rt PUBLIC ${KN_AUDIO_TREMOR_INCLUDE_DIRS})
