# The module of the ZIP resource tests: "BRAND" (English) and "OWNERONLY" in the module, "BRAND"
# (German) in its language module. The archives are written by python3's zipfile when the
# project is configured.
set(qk_zipres_dir ${CMAKE_CURRENT_BINARY_DIR}/zipres)
file(MAKE_DIRECTORY ${qk_zipres_dir})
execute_process(COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/data/data/ziptools.py zipres ${qk_zipres_dir}
                RESULT_VARIABLE qk_zipres_result)
if(qk_zipres_result)
  message(FATAL_ERROR "python3 could not write the ZIP resources of the tests")
endif()
file(WRITE ${qk_zipres_dir}/zipres.rc
     "LANGUAGE 9, 1\nBRAND ZIP \"${qk_zipres_dir}/brand_en.zip\"\nOWNERONLY ZIP \"${qk_zipres_dir}/owner.zip\"\n")
file(WRITE ${qk_zipres_dir}/zipres_lng.rc "LANGUAGE 7, 1\nBRAND ZIP \"${qk_zipres_dir}/brand_de.zip\"\n")
add_library(qk_zipres SHARED ${CMAKE_CURRENT_SOURCE_DIR}/data/data/zipres.c)
qk_add_resources(qk_zipres ${qk_zipres_dir}/zipres.rc)
qk_add_language_module(qk_zipres_lng ${qk_zipres_dir}/zipres_lng.rc ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqk_zipres.LNG)
add_dependencies(${exe} qk_zipres qk_zipres_lng)
target_compile_definitions(${exe} PRIVATE QK_ZIPRES_PATH="$<TARGET_FILE:qk_zipres>")
# Archive and buffer-pool cases run long: CTest starts this program's entries early.
set(qk_test_cost 220)
