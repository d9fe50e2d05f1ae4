# Kernel code may rely on operator new answering null; the tests check that with the same option.
target_compile_options(${exe} PRIVATE -fcheck-new)
# The time-code test compares with libavutil's time-code texts.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_AVUTIL)

# The owner module of the language tests, with the kernel's English string tables, and its
# German language module, both built from the kernel's string-table source.
set(qk_strtab_dir ${CMAKE_BINARY_DIR}/src/qkstringtable)
add_library(qk_langowner SHARED ${CMAKE_CURRENT_SOURCE_DIR}/base/data/langowner.c)
# A versioned file name, as an installed library has (libqk_langowner.so.2.1): the language
# module keeps the base name.
set_target_properties(qk_langowner PROPERTIES VERSION 2.1 SOVERSION 2)
qk_add_resources(qk_langowner ${qk_strtab_dir}/qkkernel.rc ${CMAKE_CURRENT_SOURCE_DIR}/base/data/langowner.rc)
qk_add_language_module(qk_langowner_lng ${qk_strtab_dir}/qkkernel_1031.rc
                       ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_langowner.LNG)
add_dependencies(${exe} qk_langowner qk_langowner_lng)
target_compile_definitions(${exe} PRIVATE QK_LANGOWNER_PATH="$<TARGET_FILE:qk_langowner>")
# The COM helpers create objects from the platform tests' in-process server library.
add_dependencies(${exe} qk_testcom)
target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/com/data)
target_compile_definitions(${exe} PRIVATE QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>")
# The owner module of the user-interface resource tests and its German language module.
add_library(qk_uiowner SHARED ${CMAKE_CURRENT_SOURCE_DIR}/base/data/uiowner.c)
qk_add_resources(qk_uiowner ${CMAKE_CURRENT_SOURCE_DIR}/base/data/uiowner.rc)
qk_add_language_module(qk_uiowner_lng ${CMAKE_CURRENT_SOURCE_DIR}/base/data/uiowner_lng.rc
                       ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_uiowner.LNG)
add_dependencies(${exe} qk_uiowner qk_uiowner_lng)
target_compile_definitions(${exe} PRIVATE QK_UIOWNER_PATH="$<TARGET_FILE:qk_uiowner>"
                                          QK_VERSIONED_MODULE="$<TARGET_FILE:qk_uiowner>")
