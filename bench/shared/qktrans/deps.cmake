# The access pointers' conversions run beside pixman's a8r8g8b8 <-> rgba_float conversion.
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN)
