# The vector kernels compile one instruction set per file (#pragma GCC target over the whole
# file, and the shared kernel bodies included once per set): each stays a translation unit of
# its own in the unity build. Each set's conversions and its channel-mapping kernels are two files,
# which compile side by side.
file(GLOB qk_vec_kernels ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkaudiocopy_vec_*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkchannelcopy_vec_*.cpp)
set_source_files_properties(${qk_vec_kernels} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The AVX-512 gain and pan: loops of a few instructions, each started on a 64-byte line. One that
# straddles two lines took up to 1.7 times as long where measured, and where it falls moves with
# every change around it. (Not the whole folder: denser loops measured slower when so aligned.)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkstaticpan_avx512.cpp PROPERTIES
                            COMPILE_OPTIONS -falign-loops=64 SKIP_UNITY_BUILD_INCLUSION ON)
