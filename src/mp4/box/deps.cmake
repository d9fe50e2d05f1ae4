# The wide text streams of the box library (std::basic_ostream<char16_t>) instantiate the standard
# facets' ids for char16_t, which g++ would make process-unique symbols: a library holding one can
# never be unloaded (dlclose leaves it mapped). Plain weak symbols instead.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(${lib} PRIVATE -fno-gnu-unique)
endif()
# The ID3v2 codec (mp4/id3) implements the tag of 'ID32' boxes and the four tag operations the
# reader and the writers call (id3header.h): whatever links the box library links the codec.
target_link_libraries(${lib} INTERFACE qk_mp4_id3)
