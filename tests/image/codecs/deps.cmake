# The converters' tables are checked against a numpy model of their curves (scripts/bootstrap
# installs python3-numpy); the DPX files against ImageMagick and ffmpeg.
target_compile_definitions(${exe} PRIVATE QK_CURVES_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/curves_reference.py")
# OpenEXR files are made and read back through the OpenEXR library itself (and its command-line
# tools, scripts/bootstrap installs openexr).
find_package(OpenEXR REQUIRED CONFIG)
target_link_libraries(${exe} PRIVATE OpenEXR::OpenEXR)
