# The program stands in for the kernel's module: its string tables.
qk_add_resources(${exe} ${CMAKE_BINARY_DIR}/src/qkstringtable/qkkernel.rc)
# The media report reads a WAV file through the test file-format plug-in (tests/shared/filemng).
add_dependencies(${exe} qk_fiotestplugin)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shared/filemng/data)
target_compile_definitions(${exe} PRIVATE QK_FIOPLUGIN_PATH="$<TARGET_FILE:qk_fiotestplugin>")
