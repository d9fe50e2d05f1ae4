# MIDI plug-in libraries for the plug-in host's tests, in a folder of their own: plug-in 1 works
# on notes (mask 0x60) and moves them up an octave, plug-in 2 on controllers (mask 0x100) and
# leaves them, plug-in 3 lacks its information entry point (the scan must pass over it).
set(qk_testplug_dir ${CMAKE_BINARY_DIR}/test-midiplugins)
foreach(id 1 2 3)
  add_library(qk_testplug_${id} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/engine/devices/data/testmidiplug.cpp)
  target_include_directories(qk_testplug_${id} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qk_testplug_${id} PRIVATE qkplatform)
  set_target_properties(qk_testplug_${id} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${qk_testplug_dir}
                                                     CXX_VISIBILITY_PRESET hidden)
  add_dependencies(${exe} qk_testplug_${id})
endforeach()
target_compile_definitions(qk_testplug_1 PRIVATE QK_TESTPLUG_ID=1 QK_TESTPLUG_MASK=0x60 QK_TESTPLUG_TRANSPOSE=12
                                                 QK_TESTPLUG_TYPE=1)
target_compile_definitions(qk_testplug_2 PRIVATE QK_TESTPLUG_ID=2 QK_TESTPLUG_MASK=0x100 QK_TESTPLUG_TRANSPOSE=0
                                                 QK_TESTPLUG_TYPE=1)
target_compile_definitions(qk_testplug_3 PRIVATE QK_TESTPLUG_ID=3 QK_TESTPLUG_MASK=0x60 QK_TESTPLUG_TRANSPOSE=0
                                                 QK_TESTPLUG_TYPE=1 QK_TESTPLUG_NO_INFO)
target_compile_definitions(${exe} PRIVATE QK_TESTPLUG_DIR="${qk_testplug_dir}")
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out class_test.cpp midiheap_test.cpp mpevent_test.cpp settings_test.cpp video_test.cpp)
