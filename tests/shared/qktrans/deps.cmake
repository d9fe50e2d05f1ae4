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
