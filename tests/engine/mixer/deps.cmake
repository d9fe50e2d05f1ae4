# The render-stream test writes its mixdown with libsndfile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_MIXER_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_MIXER_SNDFILE)
# The render tests count the heap allocations of a period.
target_link_libraries(${exe} PRIVATE qk_test_alloc_count)
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out contract_test.cpp midi_port_test.cpp)
