# The conversion and repacking benchmarks run libyuv beside ours (scripts/bootstrap installs
# libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
# The 10-bit benchmark runs libavcodec's v210 decoder and libswscale beside ours (scripts/bootstrap
# installs libavcodec-dev and libswscale-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_LIBAV REQUIRED IMPORTED_TARGET libavcodec libswscale libavutil)
target_link_libraries(bench_${n} PRIVATE PkgConfig::QK_LIBAV)
