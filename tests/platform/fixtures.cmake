# Fixtures of the module and resource tests: a shared object with compiled resources, its German
# language module beside it, resources of the test program itself, and the resource compiler.
set(qk_res_dir ${CMAKE_CURRENT_SOURCE_DIR}/platform/data/res)
add_library(qk_testmod SHARED ${qk_res_dir}/testmod.c)
qk_add_resources(qk_testmod ${qk_res_dir}/testmod.rc)
qk_add_language_module(qk_testmod_lng ${qk_res_dir}/testmod_lng.rc ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_testmod.LNG)
qk_add_resources(${exe} ${qk_res_dir}/testexe.rc)
add_dependencies(${exe} qk_testmod qk_testmod_lng qkrc)
target_compile_definitions(${exe} PRIVATE QK_TESTMOD_PATH="$<TARGET_FILE:qk_testmod>"
                                          QK_TESTMOD_LNG="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_testmod.LNG"
                                          QKRC_PATH="$<TARGET_FILE:qkrc>" QK_RES_DIR="${qk_res_dir}")
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})

# The in-process COM server of the COM tests (registered by the tests in their own registry).
add_library(qk_testcom SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/data/com/testcom.cpp)
target_include_directories(qk_testcom PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_testcom PRIVATE qkplatform)
add_dependencies(${exe} qk_testcom)
target_compile_definitions(${exe} PRIVATE QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>")
