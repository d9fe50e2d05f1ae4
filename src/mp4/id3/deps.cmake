# The printout's wide text streams: plain weak symbols for the char16_t facet ids (see mp4/box).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(${lib} PRIVATE -fno-gnu-unique)
endif()
