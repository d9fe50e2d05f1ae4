# The conversions share their rows out over the image team (image/core), whose size is the OpenMP
# runtime's setting; the kernel's load pins that runtime (GCC's libgomp) in the process.
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_link_libraries(${lib} PRIVATE OpenMP::OpenMP_CXX)
endif()
# The AVX2 and AVX-512 row kernels compile one instruction set per file (#pragma GCC target over
# the whole file): each stays a translation unit of its own in the unity build.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkyuvrows_avx2.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkyuvrows_avx512.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
