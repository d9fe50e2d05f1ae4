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
# The GPU decode runs on the machine's OpenCL runtime (scripts/bootstrap installs ocl-icd and pocl's
# CPU device); the library itself never links it. Its device cases run in a CTest entry of their
# own, apart from the OpenMP teams of the CPU decodes (tests/CMakeLists.txt, qk_test_apart); pocl
# keeps the kernels it compiled in the build folder.
find_package(OpenCL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenCL::OpenCL)
set(qk_test_apart "*OclDevice.*")
set(qk_test_apart_name gpu)
set(qk_test_apart_env "POCL_CACHE_DIR=${QK_POCL_CACHE_DIR}" "POCL_DEVICES=basic" "OMP_NUM_THREADS=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/image/core/pocl_lsan.supp:print_suppressions=0")
# The vector-level comparison also runs the row kernels of the scalers and filters.
target_link_libraries(${exe} PRIVATE qk_image_composite qk_image_filters)
# And the sample-rate converter's windowed sinc.
target_link_libraries(${exe} PRIVATE qk_audio_dsp)
