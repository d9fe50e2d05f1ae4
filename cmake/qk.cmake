# Build helpers shared by src/, tests/ and bench/.

# Subsystem folders below src/, lowest first. A folder's static library links every folder
# before it, so dependencies always run one way (upward calls happen only from the
# start-up code, which is linked into the shared library alone).
set(QK_SUBSYSTEMS
  base data audio/formats image/core mp4/box mp4/id3 shared/internet
  formats/riff audio/dsp audio/loops
  image/filters image/composite image/yuv image/codecs mp4/meta
  engine/mixer engine/transport engine/devices engine/manager shared/filemng shared/graph shared/qktrans
  ui/toolkit ui/controls ui/editors ui/explorer)

function(qk_target_name out dir)
  string(REPLACE "/" "_" n "${dir}")
  set(${out} "qk_${n}" PARENT_SCOPE)
endfunction()

# Hidden visibility for everything of ours; exported names are marked explicitly.
function(qk_hidden target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/qkresources.cmake)

# The executables of the folder calling this (the test and corpus-replay programs, the test hosts)
# link as position-dependent programs: a position-independent one relocates its data at every
# start, and under the sanitizers (whose check records hold pointers) that was about a quarter of
# the CPU of starting a test program or a child it spawns, and a third of its link. The product's
# own programs stay position-independent.
macro(qk_test_executables)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  qk_test_compiler()
endmacro()

# The C++ compiler and options of the test and corpus-replay programs for the folder calling this:
# QK_TEST_COMPILE_OPTIONS (CI: -O0), and with QK_TEST_CXX (CI: clang++) that compiler instead of
# the build's (cmake/qk-test-cxx), through ccache when the build uses it. The build's own compiler
# links them with the libraries, and its sanitizers' run-time serves both. On GoogleTest's templates
# at -O0 clang takes 35-55 % less CPU than GCC; the libraries gain nothing from it and stay as
# shipped. CI compiles the benchmarks this way too (QK_BENCH_COMPILE_ONLY): it never runs them.
macro(qk_test_compiler)
  add_compile_options(${QK_TEST_COMPILE_OPTIONS})
  if(QK_TEST_CXX)
    find_program(QK_TEST_CXX_PROGRAM ${QK_TEST_CXX} REQUIRED NO_CACHE)
    if(CCACHE_PROGRAM)
      set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/qk-test-cxx ${QK_TEST_CXX_PROGRAM} ${CCACHE_PROGRAM})
    else()
      set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/qk-test-cxx ${QK_TEST_CXX_PROGRAM} -)
    endif()
  endif()
endmacro()

# Test objects compiled once. Every build records, for each test and corpus-replay program, the
# objects compiled from the program's own sources (test-objects/<program>.txt, with the tree's
# path first). A tree configured with QK_TEST_OBJECTS_FROM=<that tree> compiles none of them: it
# links those objects with its own libraries. CI's AddressSanitizer pass does so with the objects
# of its normal pass: the sanitizers check the libraries' code (their run-time serves every
# allocation), and the test code, already compiled and run once, is not compiled again with them.
# A test object holds build-tree paths (the modules and programs it loads or starts), so the tree
# that links it must lie where the compiling one lay: .ci/run moves the normal tree aside and
# configures the sanitizer tree at its place. What differs between builds is not in the reused
# objects: each tree compiles the test main (QkTestSanitizedBuild, tests/common/build_kind.h), the
# programs' resources and the objects a program links from a library of its own.
function(qk_record_program_objects target)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-objects/${target}.txt
       CONTENT "${CMAKE_BINARY_DIR}\n$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
endfunction()

# The objects <target> reuses (QK_TEST_OBJECTS_FROM set): those compiled from its own sources,
# less its resources.
function(qk_program_objects out target)
  set(list ${QK_TEST_OBJECTS_FROM}/test-objects/${target}.txt)
  if(NOT EXISTS ${list})
    message(FATAL_ERROR "QK_TEST_OBJECTS_FROM: ${list} does not exist (build that tree first, with the same options)")
  endif()
  file(STRINGS ${list} lines)
  list(POP_FRONT lines root)
  if(NOT root STREQUAL CMAKE_BINARY_DIR)
    message(FATAL_ERROR "QK_TEST_OBJECTS_FROM: the objects of ${target} were compiled in ${root}, and the paths "
                        "they hold name that place: configure this tree there (move the other tree aside first)")
  endif()
  string(LENGTH "${root}/" skip)
  set(objs "")
  foreach(o IN LISTS lines)
    string(FIND "${o}" "${root}/" at)
    if(NOT at EQUAL 0 OR NOT o MATCHES "/CMakeFiles/${target}\\.dir/" OR o MATCHES "/qkres/")
      continue()
    endif()
    string(SUBSTRING "${o}" ${skip} -1 rel)
    list(APPEND objs ${QK_TEST_OBJECTS_FROM}/${rel})
  endforeach()
  if(NOT objs)
    message(FATAL_ERROR "QK_TEST_OBJECTS_FROM: ${list} lists no object of ${target}")
  endif()
  set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# The tests' fixtures (the modules, plug-ins and small programs of tests/ that the test programs
# load or start) are compiled once in the same way: a tree configured with QK_TEST_OBJECTS_FROM
# links each with its own libraries from the objects the other tree compiled, and compiles only
# its resources. The sanitizers' subject is the libraries' code, which every fixture calls; a
# fixture's own code, like a test's, is the tests' side: as in a test file, nothing that differs
# between the builds may be compiled into it (a sanitizer option of its own, as qk_fiosurrogate's,
# serves a sanitized tree that compiles its fixtures). Call it once the fixture's sources are all
# given.
function(qk_fixture_objects target)
  if(NOT QK_TEST_OBJECTS_FROM)
    qk_record_program_objects(${target})
    return()
  endif()
  qk_program_objects(objs ${target})
  get_target_property(srcs ${target} SOURCES)
  # It links as its sources made it link before (C++ when one of them is).
  set(lang C)
  if(srcs MATCHES "\\.cpp(;|$)")
    set(lang CXX)
  endif()
  list(FILTER srcs INCLUDE REGEX "/qkres/")
  set_target_properties(${target} PROPERTIES SOURCES "${objs};${srcs}" LINKER_LANGUAGE ${lang})
endfunction()

# Unity builds: the libraries and the test programs compile several sources as one translation
# unit (QK_UNITY_BATCH at a time), which parses the shared headers once per batch instead of once
# per file. A batch never mixes two folders, and the build refuses file-local names that two files
# of one folder both define (cmake/unity_names.py, a step before the compile, naming both places),
# so a new folder or file needs nothing of its own. A file that cannot join its neighbours gets the
# source property SKIP_UNITY_BUILD_INCLUSION (in its folder's deps.cmake); so does every file with
# per-file compile options or definitions (CMake compiles those alone anyway).
function(qk_unity target)
  if(NOT QK_UNITY_BUILD)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(folders "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${src_dir}/${src})
    endif()
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${src} TARGET_DIRECTORY ${target} GENERATED)
    set(own "")
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${src} TARGET_DIRECTORY ${target} ${p})
      if(v)
        set(own ${p})
      endif()
    endforeach()
    if(skip OR generated OR own)
      continue()
    endif()
    get_filename_component(folder ${src} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    if(NOT DEFINED files_${key})
      list(APPEND folders ${folder})
    endif()
    list(APPEND files_${key} ${src})
  endforeach()
  set(stamps "")
  foreach(folder IN LISTS folders)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    set(files ${files_${key}})
    list(SORT files)
    list(LENGTH files count)
    if(count LESS 2)
      continue()
    endif()
    # Batches of QK_UNITY_BATCH files, as even as the count allows.
    math(EXPR batches "(${count} + ${QK_UNITY_BATCH} - 1) / ${QK_UNITY_BATCH}")
    set(i 0)
    foreach(src IN LISTS files)
      math(EXPR b "${i} * ${batches} / ${count}")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${key}_${b}")
      math(EXPR i "${i} + 1")
    endforeach()
    if(NOT QK_UNITY_NAMES_CHECK)
      continue()
    endif()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.${key}.unity_names)
    add_custom_command(OUTPUT ${stamp}
                       COMMAND ${QK_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_names.py ${stamp} "${target} (${rel})" ${files}
                       DEPENDS ${PROJECT_SOURCE_DIR}/cmake/unity_names.py ${files}
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       COMMENT "Checking the file-local names of ${rel} for its unity batches" VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its sources as headers: GCC would take every type of an anonymous namespace
  # that a header's type uses for a leak into other files.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(stamps)
    add_custom_target(${target}_unity_names DEPENDS ${stamps})
    add_dependencies(${target} ${target}_unity_names)
  endif()
endfunction()
