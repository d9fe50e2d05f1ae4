# The exchange's layout test compares against a numpy model (scripts/bootstrap installs
# python3-numpy).
target_compile_definitions(${exe} PRIVATE QK_XCHG_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/xchg_reference.py")
# The conversion engine's fast bodies are checked against a numpy model of their rules.
target_compile_definitions(${exe} PRIVATE QK_CONVERT_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/convert_reference.py")
# The double-precision geometry is checked against numpy.linalg and a numpy Sutherland-Hodgman.
target_compile_definitions(${exe} PRIVATE QK_GEOMETRY_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/geometry_reference.py")

# The rasterizer's coverage is checked against cairo's anti-aliased fill of the same outlines.
target_link_libraries(${exe} PRIVATE PkgConfig::CAIRO)
