# The COM tests load the in-process test server and the fixture module of the module tests
# (tests/platform/fixtures.cmake).
add_dependencies(${exe} qk_testcom qk_testmod)
target_compile_definitions(${exe} PRIVATE QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>"
                                          QK_TESTMOD_PATH="$<TARGET_FILE:qk_testmod>")
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out acm_test.cpp com_data_test.cpp com_stream_test.cpp kit_decl_test.cpp)
