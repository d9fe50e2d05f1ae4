# The chain's sections hold the effect plug-in of the tests (its library is built with them).
if(TARGET qk_graphtest_plugin)
  add_dependencies(bench_${n} qk_graphtest_plugin)
  target_compile_definitions(bench_${n} PRIVATE QK_FXPLUGIN_PATH="$<TARGET_FILE:qk_graphtest_plugin>")
  target_include_directories(bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shared/graph/data ${CMAKE_SOURCE_DIR}/tests/common)
endif()
