# The DPX benchmark runs libavcodec's DPX decoder and encoder beside ours (scripts/bootstrap
# installs libavcodec-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_LIBAV_DPX REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(bench_${n} PRIVATE PkgConfig::QK_LIBAV_DPX)
# The OpenEXR benchmark runs the OpenEXR library's own RGBA read beside ours.
find_package(OpenEXR REQUIRED CONFIG)
target_link_libraries(bench_${n} PRIVATE OpenEXR::OpenEXR)
