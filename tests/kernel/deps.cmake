# A host that replaces the global operator new and delete with an arena and uses the kernel.
add_executable(qk_arena_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/arena_host.cpp)
target_link_libraries(qk_arena_host PRIVATE qkkernel ${CMAKE_DL_LIBS})
add_test(NAME KernelHosts.ArenaAllocator COMMAND qk_arena_host)
set_tests_properties(KernelHosts.ArenaAllocator PROPERTIES TIMEOUT 120 ENVIRONMENT "QK_TEST_MODE=1;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/arena-host-registry")
