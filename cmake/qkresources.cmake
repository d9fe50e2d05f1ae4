# Resource scripts: compiled by qkrc (src/platform/tools) into a resource container.
#
# qk_add_resources(<target> <script>...)
#   Compiles the scripts into one container and links it into <target> (a shared library or an
#   executable) as the exported symbols qk_resource_container / qk_resource_container_size, where
#   FindResourceW and the other resource functions find it. Call it once per module, in the
#   directory that creates <target>; a version script of the module must leave the two symbols
#   global. Scripts find #include files and data files beside themselves and in src/ (the
#   installed headers' folder, for a project that uses the installed package).
#
# qk_add_language_module(<name> <script> <output .LNG path>)
#   Compiles the script into a language module: a file that holds only the container, read as
#   data. Adds the target <name> (built by default) that makes the file.
#
# In this project the compiler is the target qkrc; the installed package sets QK_RC_COMMAND to
# qkkernel::qkrc and QK_RC_INCLUDE_DIR to its headers before it includes this file.
if(NOT DEFINED QK_RC_COMMAND)
  set(QK_RC_COMMAND qkrc)
  set(QK_RC_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/src)
endif()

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
    COMMAND ${QK_RC_COMMAND} -I "${QK_RC_INCLUDE_DIR}" --depfile "${out}.d" -o "${out}" ${scripts}
    DEPENDS ${QK_RC_COMMAND} ${scripts}
    DEPFILE "${out}.d"
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Data only, and under the same names in every module: a sanitizer would take the second module
  # that a process loads for a second definition of one variable.
  # (A precompiled header made with the sanitizers cannot serve it.)
  set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all" SKIP_PRECOMPILE_HEADERS ON)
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
    COMMAND ${QK_RC_COMMAND} --lng -I "${QK_RC_INCLUDE_DIR}" --depfile "${out}.d" -o "${out}" "${abs}"
    DEPENDS ${QK_RC_COMMAND} "${abs}"
    DEPFILE "${out}.d"
    COMMENT "Compiling the language module ${out}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
endfunction()
