# The message box's language test loads the owner module of the foundation's language tests
# (built in tests/base/deps.cmake).
add_dependencies(${exe} qk_langowner qk_langowner_lng)
target_compile_definitions(${exe} PRIVATE QK_LANGOWNER_PATH="$<TARGET_FILE:qk_langowner>")
# The random generator's stream is checked against GSL's R250 generator.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QK_GSL REQUIRED IMPORTED_TARGET gsl)
target_link_libraries(${exe} PRIVATE PkgConfig::QK_GSL)
# The program stands in for the kernel's module: its string tables and the controls' resources
# (the level meter's menu).
qk_add_resources(${exe} ${CMAKE_BINARY_DIR}/src/qkstringtable/qkkernel.rc ${CMAKE_SOURCE_DIR}/src/ui/controls/qkcontrols.rc)
