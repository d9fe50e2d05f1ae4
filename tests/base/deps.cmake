# Kernel code may rely on operator new answering null; the tests check that with the same option.
target_compile_options(${exe} PRIVATE -fcheck-new)
# The time-code test compares with libavutil's time-code texts.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_AVUTIL)
