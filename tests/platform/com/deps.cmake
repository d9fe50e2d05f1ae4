# The COM tests load the in-process test server and the fixture module of the module tests
# (tests/platform/fixtures.cmake).
add_dependencies(${exe} qk_testcom qk_testmod)
target_compile_definitions(${exe} PRIVATE QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>"
                                          QK_TESTMOD_PATH="$<TARGET_FILE:qk_testmod>")
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
