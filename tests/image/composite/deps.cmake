# The overlay modes are checked against pixman's separable blend modes on opaque pixels.
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
# The thread-count test sets the team size of the OpenMP runtime that the library links. The test
# compiles without the compiler's OpenMP mode (the shared precompiled header has none).
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_compile_definitions(${exe} PRIVATE QK_TEST_OPENMP=1)
endif()
