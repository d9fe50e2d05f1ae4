# The chunk-layer tests judge our files with libsndfile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_SNDFILE)
# The slowest test program (a thousand-track iXML case alone takes seconds): CTest starts its entries first.
set(qk_test_cost 320)
