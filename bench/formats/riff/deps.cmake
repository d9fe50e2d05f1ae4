# The identification benchmark runs libmagic's magic_buffer beside ours.
target_link_libraries(bench_${n} PRIVATE magic)
# The file benchmarks name their files through the tests' path helpers (tests/common/test_text.h).
target_include_directories(bench_${n} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
# The load benchmark of a file with a run of zero bytes runs libsndfile beside ours.
pkg_check_modules(QK_BENCH_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(bench_${n} PRIVATE PkgConfig::QK_BENCH_SNDFILE)
