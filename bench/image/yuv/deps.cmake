# The repacking benchmark runs libyuv's matching conversions beside ours (scripts/bootstrap installs
# libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
# The conversion benchmarks set the team size of the OpenMP runtime that the library links.
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_compile_definitions(bench_${n} PRIVATE QK_BENCH_OPENMP=1)
endif()
