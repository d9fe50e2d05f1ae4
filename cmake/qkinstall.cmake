# Install rules: what a host or a plug-in author builds against.
#
#   <prefix>/lib/libqkkernel.so.17, libqkplatform.so.1 (and their development links),
#   libqkkernel.LNG beside the kernel
#   <prefix>/bin/qkrc                          the resource compiler
#   <prefix>/include/qkkernel/...              the public headers, included as "base/qklist.h"
#   <prefix>/lib/cmake/qkkernel/               find_package(qkkernel): qkkernel::qkkernel,
#                                              qkkernel::qkplatform, qkkernel::qkrc and the
#                                              functions qk_add_resources, qk_add_language_module
#   <prefix>/lib/pkgconfig/qkkernel.pc         pkg-config --cflags --libs qkkernel
include(CMakePackageConfigHelpers)

set(QK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qkkernel)
set(QK_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/qkkernel)

install(TARGETS qkkernel qkplatform qkrc EXPORT qkkernelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libqkkernel.LNG DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers: every header that declares exported names of the kernel, the platform
# layer's face and its test hooks (pictures, input and modal scripts for a host's tests), and the
# headers those include.
function(qk_public_headers out)
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB_RECURSE all RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*.h)
  set(todo platform/qkwin.h platform/ui/uitest.h)
  foreach(h IN LISTS all)
    file(STRINGS ${src}/${h} api REGEX "QK_API" LIMIT_COUNT 1)
    if(api)
      list(APPEND todo ${h})
    endif()
  endforeach()
  set(done "")
  while(todo)
    list(POP_FRONT todo h)
    if(h IN_LIST done)
      continue()
    endif()
    list(APPEND done ${h})
    get_filename_component(dir ${h} DIRECTORY)
    file(STRINGS ${src}/${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
      if(EXISTS ${src}/${inc})
        list(APPEND todo ${inc})
      elseif(EXISTS ${src}/${dir}/${inc})
        cmake_path(NORMAL_PATH dir OUTPUT_VARIABLE d)
        cmake_path(APPEND d ${inc} OUTPUT_VARIABLE rel)
        cmake_path(NORMAL_PATH rel)
        list(APPEND todo ${rel})
      else()
        message(FATAL_ERROR "The public header src/${h} includes \"${inc}\", which is not a header of src/")
      endif()
    endforeach()
  endwhile()
  list(SORT done)
  set(${out} ${done} PARENT_SCOPE)
endfunction()

qk_public_headers(QK_PUBLIC_HEADERS)
foreach(h IN LISTS QK_PUBLIC_HEADERS)
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${h} DESTINATION ${QK_INSTALL_HEADERDIR}/${dir})
endforeach()

# The CMake package.
install(EXPORT qkkernelTargets NAMESPACE qkkernel:: DESTINATION ${QK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/qkkernelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/install/qkkernelConfig.cmake
                              INSTALL_DESTINATION ${QK_INSTALL_CMAKEDIR}
                              PATH_VARS QK_INSTALL_HEADERDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/qkkernelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/qkkernelConfig.cmake
              ${CMAKE_BINARY_DIR}/install/qkkernelConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/qkresources.cmake
        DESTINATION ${QK_INSTALL_CMAKEDIR})

# The pkg-config file, relative to its own place so that the installed tree can move.
file(RELATIVE_PATH QK_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QK_PC_PREFIX "${QK_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/qkkernel.pc.in ${CMAKE_BINARY_DIR}/install/qkkernel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/qkkernel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
