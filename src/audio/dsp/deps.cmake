# The FFTs of the signal primitives run on KissFFT: its single-precision library for complex
# transforms, its header-only template for the double-precision real ones.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(${lib} PRIVATE PkgConfig::KISSFFT)
# The time-stretch kit's built-in engine is SoundTouch (LGPL), behind the kit shim of
# qkstretchkit.cpp, which loads its C interface (libSoundTouchDll.so.1) when the first kit is made:
# not linked.
