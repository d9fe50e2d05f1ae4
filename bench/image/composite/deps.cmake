# The sub-pixel fetch and the overlay modes run beside pixman's bilinear sampling and separable
# blend modes on the same images (scripts/bootstrap installs libpixman-1-dev).
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN)
