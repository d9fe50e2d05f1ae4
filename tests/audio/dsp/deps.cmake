# The reference values of the filter and FFT tests come from scipy and numpy (scripts/bootstrap
# installs python3-scipy and python3-numpy).
target_compile_definitions(${exe} PRIVATE QK_DSP_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/dsp_reference.py")
# The peak sources are judged against libsndfile's frames.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_SNDFILE)
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out resample2_test.cpp resample_test.cpp)
