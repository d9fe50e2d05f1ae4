# The fitted kernel beside libsamplerate's linear converter at the same ratio.
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
target_link_libraries(bench_audio_loops PRIVATE PkgConfig::SAMPLERATE)
