# The COM kit tests use the in-process test server of the older COM tests (tests/platform/deps.cmake).
add_dependencies(${exe} qk_testcom)
target_compile_definitions(${exe} PRIVATE QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>")
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
