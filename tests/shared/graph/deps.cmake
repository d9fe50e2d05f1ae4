# The effect plug-in library of the tests, built as the suite's plug-ins are named ("<name>.dll",
# exporting DllGetClassObject); the tests register it under class ids of their choice in a
# registry of their own. Its second build stands in for the VST wrapper, which the kernel looks
# for as "qkvstwrap.dll" in the folder of the host's executable: beside the test program.
foreach(variant plugin wrapper)
  set(t qk_graphtest_${variant})
  add_library(${t} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data/fxplugin.cpp)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${t} PRIVATE qkplatform)
  qk_hidden(${t})
  add_dependencies(${exe} ${t})
endforeach()
set_target_properties(qk_graphtest_plugin PROPERTIES PREFIX "" OUTPUT_NAME "QkTestFx" SUFFIX ".dll")
set_target_properties(qk_graphtest_wrapper PROPERTIES PREFIX "" OUTPUT_NAME "qkvstwrap" SUFFIX ".dll"
                                                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
target_compile_definitions(qk_graphtest_wrapper PRIVATE QKTFX_WRAPPER=1)
target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data)
target_compile_definitions(${exe} PRIVATE QK_FXPLUGIN_PATH="$<TARGET_FILE:qk_graphtest_plugin>"
                                          QK_FXWRAPPER_PATH="$<TARGET_FILE:qk_graphtest_wrapper>")
# The model of the class-id family and the tail rewrite (python3's uuid module).
target_compile_definitions(${exe} PRIVATE QK_CLSID_MODEL="${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data/clsid_model.py")
# The chain stream written from its field layout (python3's struct), and the seeds of the stream
# reader's fuzz target.
target_compile_definitions(${exe} PRIVATE QK_CHAIN_STREAM_MODEL="${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data/chain_stream_model.py"
                                          QK_CHAIN_STREAM_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/corpus/graph_stream")
# The wrapper build also answers for the VST host object.
target_sources(qk_graphtest_wrapper PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data/fxvsthost.cpp)
target_include_directories(qk_graphtest_wrapper PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data)
# The scan's child runs on the kernel library through the module runner; the tests' own child
# module stands in for children that hang or crash.
add_library(qk_graphtest_grovelchild SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shared/graph/data/grovelchild.cpp)
target_include_directories(qk_graphtest_grovelchild PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qk_graphtest_grovelchild PRIVATE qkplatform)
qk_hidden(qk_graphtest_grovelchild)
set_target_properties(qk_graphtest_grovelchild PROPERTIES PREFIX "" OUTPUT_NAME "QkTestGrovelChild" SUFFIX ".dll")
add_dependencies(${exe} qk_graphtest_grovelchild qkkernel qk_rundll32)
target_compile_definitions(${exe} PRIVATE QK_GROVELCHILD_PATH="$<TARGET_FILE:qk_graphtest_grovelchild>"
                                          QK_KERNEL_PATH="$<TARGET_FILE:qkkernel>")
# The program stands in for the kernel's module: its string tables and the chain dialogs' templates.
qk_add_resources(${exe} ${CMAKE_BINARY_DIR}/src/qkstringtable/qkkernel.rc ${CMAKE_SOURCE_DIR}/src/shared/graph/qkgraphdlg.rc)
