# The AVX2 FFT stages compile for their instruction set (a pragma over the whole file): a
# translation unit of their own in the unity build.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkfft_avx2.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The time-stretch kit's built-in engine is SoundTouch (LGPL), behind the kit shim of
# qkstretchkit.cpp, which loads its C interface (libSoundTouchDll.so.1) when the first kit is made:
# not linked.
