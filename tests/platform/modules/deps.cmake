# The module and resource tests load the fixture module (tests/platform/fixtures.cmake) and its
# language module, read resources compiled into the test program itself, and run the resource
# compiler. The COM test server, which links libqkplatform.so, is the module this program (on the
# layer's static form) must refuse to load.
qk_add_resources(${exe} ${qk_res_dir}/testexe.rc)
add_dependencies(${exe} qk_testmod qk_testmod_lng qkrc qk_testcom)
target_compile_definitions(${exe} PRIVATE QK_TESTMOD_PATH="$<TARGET_FILE:qk_testmod>"
                                          QK_TESTCOM_PATH="$<TARGET_FILE:qk_testcom>"
                                          QK_TESTMOD_LNG="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_testmod.LNG"
                                          QKRC_PATH="$<TARGET_FILE:qkrc>" QK_RES_DIR="${qk_res_dir}")
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
