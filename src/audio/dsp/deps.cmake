# The FFTs of the signal primitives run on FFTW: its single-precision library for the complex
# transforms, its double-precision one for the real ones (GPL: see README.md).
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
target_link_libraries(${lib} PRIVATE PkgConfig::FFTW3)
# The time-stretch kit's built-in engine is SoundTouch (LGPL), behind the kit shim of
# qkstretchkit.cpp, which loads its C interface (libSoundTouchDll.so.1) when the first kit is made:
# not linked.
