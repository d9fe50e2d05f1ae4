# A module that uses multimedia timers and a small program (without the layer) that loads and
# unloads it, for the test that the layer's threads end with it.
set(qk_mm_data ${CMAKE_CURRENT_SOURCE_DIR}/platform/mm/data)
add_library(qk_mm_timermod SHARED ${qk_mm_data}/timermod.cpp)
target_link_libraries(qk_mm_timermod PRIVATE qkplatform)
add_executable(qk_mm_unloader ${qk_mm_data}/unloader.c)
target_link_libraries(qk_mm_unloader PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(${exe} qk_mm_timermod qk_mm_unloader)
target_compile_definitions(${exe} PRIVATE QK_MM_TIMERMOD="$<TARGET_FILE:qk_mm_timermod>"
                                          QK_MM_UNLOADER="$<TARGET_FILE:qk_mm_unloader>")
# The example host's device file, which the README shows.
target_compile_definitions(${exe} PRIVATE QK_EXAMPLE_DEVICES="${PROJECT_SOURCE_DIR}/examples/host/devices.ini"
                                          QK_README="${PROJECT_SOURCE_DIR}/README.md")
# The underrun test counts the heap allocations of a device's period path.
target_link_libraries(${exe} PRIVATE qk_test_alloc_count)
