# The conversion benchmarks run libyuv and pixman beside the engine (scripts/bootstrap installs
# libyuv-dev and libpixman-1-dev); libyuv ships no pkg-config file.
find_library(QK_LIBYUV yuv REQUIRED)
pkg_check_modules(BENCH_PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV} PkgConfig::BENCH_PIXMAN)
# The rasterizer's benchmark runs cairo's anti-aliased fill of the same triangles beside it.
target_link_libraries(bench_${n} PRIVATE PkgConfig::CAIRO)
# The image file benchmark runs TurboJPEG and libpng directly beside the loaders and savers.
target_link_libraries(bench_${n} PRIVATE PkgConfig::TURBOJPEG PNG::PNG)
