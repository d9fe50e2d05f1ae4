# FFTW's measured plans beside the FFT wrappers.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
target_link_libraries(bench_audio_dsp PRIVATE PkgConfig::FFTW3)
# The sample-rate conversion peers: libsamplerate and libsoxr (scripts/bootstrap installs them).
pkg_check_modules(SRCPEERS REQUIRED IMPORTED_TARGET samplerate soxr)
target_link_libraries(bench_audio_dsp PRIVATE PkgConfig::SRCPEERS)
