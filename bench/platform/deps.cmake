# The drawing benchmarks run pixman beside our blits.
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN)
