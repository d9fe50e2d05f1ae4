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
# Hosts that end the process in every order a host can choose, with the kernel still loaded or
# not (exit_test.cpp runs them): linked at build time; loaded with dlopen and unloaded with dlclose;
# loaded and left loaded when main returns or when a second thread calls exit(); loaded and
# unloaded again and again. Only the first links the kernel.
foreach(order linked dlclose main thread reload)
  set(host qk_exit_${order}_host)
  add_executable(${host} ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/exit_${order}_host.cpp)
  target_include_directories(${host} PRIVATE $<TARGET_PROPERTY:qkkernel,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${host} PRIVATE QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>")
  target_link_libraries(${host} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  if(order STREQUAL "linked")
    target_link_libraries(${host} PRIVATE qkkernel)
  endif()
  add_dependencies(${host} qkkernel)
  add_dependencies(${exe} ${host})
endforeach()
target_compile_definitions(${exe} PRIVATE QK_EXIT_HOST_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
# clang's leak checker (14) faults at exit reading the thread-local blocks that LLVM's OpenMP pool
# threads still list for a module unloaded under them (the reload host): under that build the
# hosts run their OpenMP work on the calling thread.
if(QK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND qk_test_env "QK_EXIT_HOSTS_SERIAL_OPENMP=1")
endif()
# A host that loads the kernel with dlopen and has a file I/O COM worker thread load the test
# file plug-in for several threads of its own; the running worker keeps the kernel loaded.
add_executable(qk_comworker_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/comworker_host.cpp)
target_link_libraries(qk_comworker_host PRIVATE qkplatform Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(qk_comworker_host PRIVATE $<TARGET_PROPERTY:qkkernel,INTERFACE_INCLUDE_DIRECTORIES>
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data)
target_compile_definitions(qk_comworker_host PRIVATE QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>"
                                                     QKTEST_FIOPLUGIN_PATH16="$<TARGET_FILE:qk_fiotestplugin>")
add_dependencies(qk_comworker_host qkkernel qk_fiotestplugin)
add_test(NAME KernelHosts.ComWorkerThreads COMMAND qk_comworker_host)
set_tests_properties(KernelHosts.ComWorkerThreads PROPERTIES TIMEOUT 120
                     ENVIRONMENT "QK_TEST_MODE=1;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/comworker-host-registry")
# A host that hands the image core an OpenCL dispatch object from the machine's runtime (pocl's
# CPU device), shuts the module down and unloads the kernel: nothing it created stays alive.
find_package(OpenCL REQUIRED)
add_executable(qk_ocl_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/ocl_host.cpp)
target_link_libraries(qk_ocl_host PRIVATE qkplatform OpenCL::OpenCL ${CMAKE_DL_LIBS})
target_include_directories(qk_ocl_host PRIVATE $<TARGET_PROPERTY:qkkernel,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(qk_ocl_host PRIVATE QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>")
add_dependencies(qk_ocl_host qkkernel)
add_test(NAME KernelHosts.OpenCLShutdownAndUnload COMMAND qk_ocl_host)
set_tests_properties(KernelHosts.OpenCLShutdownAndUnload PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                     ENVIRONMENT "QK_TEST_MODE=1;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/ocl-host-registry;POCL_CACHE_DIR=${QK_POCL_CACHE_DIR};POCL_DEVICES=basic;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/image/core/pocl_lsan.supp:print_suppressions=0")
# A host that loads the kernel with dlopen and drives the engine through Transport_* and Mixer_*
# from several threads of its own, then unloads it.
add_executable(qk_engine_host ${CMAKE_CURRENT_SOURCE_DIR}/kernel/hosts/engine_host.cpp)
target_link_libraries(qk_engine_host PRIVATE qkplatform Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(qk_engine_host PRIVATE $<TARGET_PROPERTY:qkkernel,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(qk_engine_host PRIVATE QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>")
add_dependencies(qk_engine_host qkkernel)
add_test(NAME KernelHosts.EngineFunctions COMMAND qk_engine_host)
set_tests_properties(KernelHosts.EngineFunctions PROPERTIES TIMEOUT 120
                     ENVIRONMENT "QK_TEST_MODE=1;QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/engine-host-registry")
