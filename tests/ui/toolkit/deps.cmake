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
