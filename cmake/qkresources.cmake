# Resource scripts: compiled by qkrc (src/platform/tools) into a resource container.
#
# qk_add_resources(<target> <script>...)
#   Compiles the scripts into one container and links it into <target> (a shared library or an
#   executable) as the exported symbols qk_resource_container / qk_resource_container_size, where
#   FindResourceW and the other resource functions find it. Call it once per module, in the
#   directory that creates <target>; a version script of the module must leave the two symbols
#   global. Scripts find #include files and data files beside themselves and in src/.
#
# qk_add_language_module(<name> <script> <output .LNG path>)
#   Compiles the script into a language module: a file that holds only the container, read as
#   data. Adds the target <name> (built by default) that makes the file.

function(qk_add_resources target)
  if(NOT ARGN)
    message(FATAL_ERROR "qk_add_resources(${target}) needs at least one script")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    message(FATAL_ERROR "qk_add_resources(${target}): resources belong to a module (shared library or executable), "
                        "not to a ${type}")
  endif()
  set(scripts "")
  foreach(s IN LISTS ARGN)
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND scripts "${abs}")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/qkres/${target}_resources.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/qkres"
    COMMAND qkrc -I "${PROJECT_SOURCE_DIR}/src" --depfile "${out}.d" -o "${out}" ${scripts}
    DEPENDS qkrc ${scripts}
    DEPFILE "${out}.d"
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  if(type STREQUAL "EXECUTABLE")
    # An executable exports nothing unless asked; the resource functions look the container up by name.
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=qk_resource_container"
                        "LINKER:--export-dynamic-symbol=qk_resource_container_size")
  endif()
endfunction()

function(qk_add_language_module name script output)
  get_filename_component(abs "${script}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(out "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(dir "${out}" DIRECTORY)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND qkrc --lng -I "${PROJECT_SOURCE_DIR}/src" --depfile "${out}.d" -o "${out}" "${abs}"
    DEPENDS qkrc "${abs}"
    DEPFILE "${out}.d"
    COMMENT "Compiling the language module ${out}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
endfunction()
