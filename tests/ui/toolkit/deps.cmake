# Resources of the toolkit's tests (the program stands in for the kernel's module): bitmap 101
# (the picture of pattern brush 10000), a 4-bit bitmap to recolour and a block to write out.
set(qk_toolkit_res ${CMAKE_CURRENT_BINARY_DIR}/toolkit_res)
file(MAKE_DIRECTORY ${qk_toolkit_res})
execute_process(COMMAND ${QK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/make_resources.py ${qk_toolkit_res}
                RESULT_VARIABLE qk_toolkit_res_result)
if(qk_toolkit_res_result)
  message(FATAL_ERROR "python3 could not write the resources of the UI toolkit's tests")
endif()
qk_add_resources(${exe} ${qk_toolkit_res}/toolkit_test.rc)
# The skin tests copy the images above into skin folders of their own.
target_compile_definitions(${exe} PRIVATE QK_TOOLKIT_RES="${qk_toolkit_res}")
# Tiling is checked against pixman's repeating source.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_TOOLKIT_PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_TOOLKIT_PIXMAN)
