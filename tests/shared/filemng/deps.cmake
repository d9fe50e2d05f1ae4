# The test file-format plug-in (a reader and a renderer class), built as the suite's plug-ins
# are named: a library "<name>.dll" that exports DllGetClassObject. Later file I/O tests load it
# through the manager; these load it directly.
add_library(qk_fiotestplugin SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data/fioplugin.cpp)
set_target_properties(qk_fiotestplugin PROPERTIES PREFIX "" OUTPUT_NAME "QkTestFio" SUFFIX ".dll")
target_include_directories(qk_fiotestplugin PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_fiotestplugin PRIVATE qkplatform)
qk_hidden(qk_fiotestplugin)
# A second build whose classes have ids of their own, for discovery over two libraries.
add_library(qk_fiotestplugin2 SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data/fioplugin.cpp)
set_target_properties(qk_fiotestplugin2 PROPERTIES PREFIX "" OUTPUT_NAME "QkTestFio2" SUFFIX ".dll")
target_include_directories(qk_fiotestplugin2 PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(qk_fiotestplugin2 PRIVATE QKTF_VARIANT=1)
target_link_libraries(qk_fiotestplugin2 PRIVATE qkplatform)
qk_hidden(qk_fiotestplugin2)
add_dependencies(${exe} qk_fiotestplugin qk_fiotestplugin2)
target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data)
target_compile_definitions(${exe} PRIVATE QK_FIOPLUGIN_PATH="$<TARGET_FILE:qk_fiotestplugin>"
                                          QK_FIOPLUGIN2_PATH="$<TARGET_FILE:qk_fiotestplugin2>")
# The README's example of a plug-in configuration file is tried as a host would copy it.
target_compile_definitions(${exe} PRIVATE QK_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
# A stand-in for the optional media-information library, alone in a folder of its own.
add_library(qk_fiomediainfo SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data/mediainfo.cpp)
set_target_properties(qk_fiomediainfo PROPERTIES PREFIX "" OUTPUT_NAME "Kv4MediaInfoLib" SUFFIX ".dll"
                                                 LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fio_mediainfo)
target_include_directories(qk_fiomediainfo PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_fiomediainfo PRIVATE qkplatform)
qk_hidden(qk_fiomediainfo)
add_dependencies(${exe} qk_fiomediainfo)
target_compile_definitions(${exe} PRIVATE QK_FIOMEDIAINFO_DIR="${CMAKE_BINARY_DIR}/fio_mediainfo")
# A surrogate executable, "x86/DudoDEDarazavid.exe" in a folder of its own: it runs on the kernel
# library, as the suite's surrogate would, and serves plug-in objects to the tests' process.
add_executable(qk_fiosurrogate ${CMAKE_CURRENT_SOURCE_DIR}/shared/filemng/data/surrogate_main.cpp)
set_target_properties(qk_fiosurrogate PROPERTIES OUTPUT_NAME "DudoDEDarazavid.exe" SUFFIX ""
                                                 RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fio_surrogate/x86)
target_include_directories(qk_fiosurrogate PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_fiosurrogate PRIVATE qkkernel qkplatform)
if(QK_SANITIZE)  # the classes of the objects it calls live in libraries it loads at run time
  target_compile_options(qk_fiosurrogate PRIVATE -fno-sanitize=vptr)
endif()
add_dependencies(${exe} qk_fiosurrogate)
target_compile_definitions(${exe} PRIVATE QK_FIOSURROGATE_DIR="${CMAKE_BINARY_DIR}/fio_surrogate")
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out filterbuilder_test.cpp plugin_test.cpp profile_test.cpp)
