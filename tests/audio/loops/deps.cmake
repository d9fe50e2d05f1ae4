# The onset and transient tests read click tracks made by sox with libsndfile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_LOOPS_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_LOOPS_SNDFILE)
