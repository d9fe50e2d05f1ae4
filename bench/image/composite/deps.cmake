# The sub-pixel fetch and the overlay modes run beside pixman's bilinear sampling and separable
# blend modes on the same images (scripts/bootstrap installs libpixman-1-dev); compositing runs
# beside pixman's OVER and libyuv's ARGBBlend, the scalers beside libyuv's ARGBScale (libyuv-dev
# ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN ${QK_LIBYUV})
