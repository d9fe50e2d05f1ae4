# The vector kernels compile one instruction set per file (#pragma GCC target over the whole
# file, and the shared kernel bodies included once per set): each stays a translation unit of
# its own in the unity build. Each set's conversions and its channel-mapping kernels are two files,
# which compile side by side.
file(GLOB qk_vec_kernels ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkaudiocopy_vec_*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkchannelcopy_vec_*.cpp)
set_source_files_properties(${qk_vec_kernels} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
