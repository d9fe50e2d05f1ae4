# The stand-in effect library of the effect-host tests (exporting DllGetClassObject), loaded by the
# tests and put in an object map. CopyRect is checked against pixman's PIXMAN_OP_SRC composite.
add_library(qk_dxttest_sitefx SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/qktrans/data/sitefx.cpp)
target_include_directories(qk_dxttest_sitefx PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_dxttest_sitefx PRIVATE qkplatform)
qk_hidden(qk_dxttest_sitefx)
set_target_properties(qk_dxttest_sitefx PROPERTIES PREFIX "" OUTPUT_NAME "QkTestSiteFx" SUFFIX ".dll")
add_dependencies(${exe} qk_dxttest_sitefx)
target_compile_definitions(${exe} PRIVATE QK_SITEFX_PATH="$<TARGET_FILE:qk_dxttest_sitefx>")
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
# Two non-shared video plug-in libraries in a folder of their own, for the enumeration tests.
foreach(i 1 2)
  add_library(qk_venumfx${i} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/qktrans/data/venumfx.cpp)
  target_include_directories(qk_venumfx${i} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(qk_venumfx${i} PRIVATE VENUMFX_INDEX=${i})
  target_link_libraries(qk_venumfx${i} PRIVATE qkplatform)
  qk_hidden(qk_venumfx${i})
  set_target_properties(qk_venumfx${i} PROPERTIES PREFIX "" OUTPUT_NAME "VenumFx${i}" SUFFIX ".dll"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/venumfx)
  add_dependencies(${exe} qk_venumfx${i})
endforeach()
target_compile_definitions(${exe} PRIVATE QK_VENUMFX_DIR="${CMAKE_BINARY_DIR}/venumfx")
set(qk_test_env "QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/qktrans-test-registry")
