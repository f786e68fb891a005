# Tremor (integer Ogg Vorbis decoding) for sounds decoded whole at load. The
# system OpenAL library is opened at run time with dlopen and never linked.
pkg_check_modules(KN_AUDIO_TREMOR REQUIRED IMPORTED_TARGET vorbisidec ogg)
target_link_libraries(kestrelon_rt PUBLIC PkgConfig::KN_AUDIO_TREMOR)
