# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out slots_test.cpp)
