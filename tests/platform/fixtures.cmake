# Fixture modules that the tests of more than one platform area use; each area's deps.cmake
# makes its test program depend on the ones it loads.

# A shared object with compiled resources and its German language module beside it (module,
# resource and COM tests).
set(qk_res_dir ${CMAKE_CURRENT_SOURCE_DIR}/platform/modules/data)
add_library(qk_testmod SHARED ${qk_res_dir}/testmod.c)
qk_add_resources(qk_testmod ${qk_res_dir}/testmod.rc)
qk_add_language_module(qk_testmod_lng ${qk_res_dir}/testmod_lng.rc ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_testmod.LNG)

# The in-process COM server of the COM tests (registered by the tests in their own registry).
add_library(qk_testcom SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/com/data/testcom.cpp)
target_include_directories(qk_testcom PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_testcom PRIVATE qkplatform)
