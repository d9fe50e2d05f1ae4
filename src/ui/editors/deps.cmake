# The grid's cell controls include the spinner's header, whose message names overlap the grid's:
# that file stays a translation unit of its own in the unity build.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/qkspreadctl.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
