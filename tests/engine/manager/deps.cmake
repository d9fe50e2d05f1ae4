# Two driver libraries in a folder of their own: one whose create function answers S_OK, one that
# answers S_FALSE (the registry must unload it).
set(qk_fakedriver_dir ${CMAKE_BINARY_DIR}/test-drivers)
foreach(answer ok refuse)
  add_library(qk_fakedrv_${answer} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/engine/manager/data/fakedriver.cpp)
  target_include_directories(qk_fakedrv_${answer} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qk_fakedrv_${answer} PRIVATE qkplatform)
  set_target_properties(qk_fakedrv_${answer} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${qk_fakedriver_dir}
                                                        CXX_VISIBILITY_PRESET hidden)
  add_dependencies(${exe} qk_fakedrv_${answer})
endforeach()
target_compile_definitions(qk_fakedrv_ok PRIVATE QK_FAKEDRIVER_ANSWER=S_OK)
target_compile_definitions(qk_fakedrv_refuse PRIVATE QK_FAKEDRIVER_ANSWER=S_FALSE)
target_compile_definitions(${exe} PRIVATE QK_FAKEDRIVER_DIR="${qk_fakedriver_dir}")
# Two MIDI driver libraries: a class of kind 2 and a class of kind 3 with subkind 5.
set(qk_fakemidi_dir ${CMAKE_BINARY_DIR}/test-mididrivers)
foreach(kind 2 3)
  add_library(qk_fakemidi_${kind} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/engine/manager/data/fakemididriver.cpp)
  target_include_directories(qk_fakemidi_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qk_fakemidi_${kind} PRIVATE qkplatform)
  target_compile_definitions(qk_fakemidi_${kind} PRIVATE QK_FAKEMIDI_KIND=${kind} QK_FAKEMIDI_SUBKIND=5)
  set_target_properties(qk_fakemidi_${kind} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${qk_fakemidi_dir}
                                                      CXX_VISIBILITY_PRESET hidden)
  add_dependencies(${exe} qk_fakemidi_${kind})
endforeach()
target_compile_definitions(${exe} PRIVATE QK_FAKEMIDI_DIR="${qk_fakemidi_dir}")
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out registry_test.cpp)
