# A host that replaces the global operator new and delete with an arena and uses the kernel.
add_executable(qk_arena_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/arena_host.cpp)
target_link_libraries(qk_arena_host PRIVATE qkkernel ${CMAKE_DL_LIBS})
add_test(NAME KernelHosts.ArenaAllocator COMMAND qk_arena_host)
set_tests_properties(KernelHosts.ArenaAllocator PROPERTIES TIMEOUT 120 ENVIRONMENT "QK_TEST_MODE=1;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/arena-host-registry")
# A host that counts the blocks of the process's operator new while the kernel formats messages.
add_executable(qk_format_heap_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/format_heap_host.cpp)
target_link_libraries(qk_format_heap_host PRIVATE qkkernel)
add_test(NAME KernelHosts.FormatterWithoutHeap COMMAND qk_format_heap_host)
set_tests_properties(KernelHosts.FormatterWithoutHeap PROPERTIES TIMEOUT 60 ENVIRONMENT "QK_TEST_MODE=1;LC_ALL=en_US.UTF-8;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/format-heap-host-registry")
# The library's load opens the kernel's settings: the tests of this folder keep them in the build.
set(qk_test_env "QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/kernel-test-registry")
# A host that loads and unloads the kernel with dlopen, also under the plug-in scan runner's name.
add_executable(qk_load_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/load_host.cpp)
target_link_libraries(qk_load_host PRIVATE qkplatform ${CMAKE_DL_LIBS})
target_include_directories(qk_load_host PRIVATE $<TARGET_PROPERTY:qkkernel,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(qk_load_host PRIVATE QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>")
add_dependencies(qk_load_host qkkernel)
add_test(NAME KernelHosts.LoadAndUnload COMMAND qk_load_host)
set_tests_properties(KernelHosts.LoadAndUnload PROPERTIES TIMEOUT 60 ENVIRONMENT "QK_TEST_MODE=1")
