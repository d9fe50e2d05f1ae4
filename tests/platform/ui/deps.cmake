# The drawing tests compare with pixman as an independent oracle.
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
# The anti-aliased drawing tests compare with cairo drawing the same shapes.
target_link_libraries(${exe} PRIVATE PkgConfig::CAIRO)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The image and menu tests compile resource scripts with qkrc (pictures made by ImageMagick and
# icotool at test time).
add_dependencies(${exe} qkrc)
target_compile_definitions(${exe} PRIVATE QKRC_PATH="$<TARGET_FILE:qkrc>")
# Dialogs compiled by the resource compiler into the test program.
qk_add_resources(${exe} ${CMAKE_SOURCE_DIR}/tests/data/ui/dialogs.rc)
