# The sub-pixel fetch and the overlay modes run beside pixman's bilinear sampling and separable
# blend modes on the same images (scripts/bootstrap installs libpixman-1-dev).
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN)
# The scalers run beside libyuv's ARGBScale (scripts/bootstrap installs libyuv-dev; it ships no
# pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
