# The time-code benchmark runs libavutil's time-code texts beside ours.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(bench_${n} PRIVATE PkgConfig::QK_AVUTIL)
