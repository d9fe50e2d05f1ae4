# The AVX2 FFT stages compile for their instruction set (a pragma over the whole file): a
# translation unit of their own in the unity build.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkfft_avx2.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The sinc kernels with the anti-alias filter in their loop compile the sinc kernel's header for
# AVX-512 and AVX2 (a pragma over each file): translation units of their own, so that the header's
# copy in each is not its neighbours'.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkresample2_avx512.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkresample2_fused_avx2.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The time-stretch kit's built-in engine is SoundTouch (LGPL), behind the kit shim of
# qkstretchkit.cpp, which loads its C interface (libSoundTouchDll.so.1) when the first kit is made:
# not linked.
