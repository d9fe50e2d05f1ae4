# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out id3metamap_test.cpp makermeta_test.cpp metamap_test.cpp mpeg4meta_test.cpp
    schemes_test.cpp vorletmeta_test.cpp)
