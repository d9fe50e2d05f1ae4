# The repackers are checked byte for byte against libyuv (scripts/bootstrap installs libyuv-dev;
# it ships no pkg-config file) and against ffmpeg's v210 encoder.
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(${exe} PRIVATE ${QK_LIBYUV})
# The thread-count test sets the team size of the OpenMP runtime that the library links. The test
# compiles without the compiler's OpenMP mode (the shared precompiled header has none).
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_compile_definitions(${exe} PRIVATE QK_TEST_OPENMP=1)
endif()
