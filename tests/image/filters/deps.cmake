# The quarter and half turns are checked byte for byte against libyuv's ARGBRotate (scripts/bootstrap
# installs libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(${exe} PRIVATE ${QK_LIBYUV})
# The blur tests take their references from blur_reference.py: scipy.ndimage (scripts/bootstrap
# installs python3-scipy).
target_compile_definitions(${exe} PRIVATE QK_BLUR_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/blur_reference.py")
# The rotation tests compare with pixman's bilinear affine transform (scripts/bootstrap installs
# libpixman-1-dev) and take the perspective rotation's source pixels from rotate_reference.py; the
# mesh warp tests take the warp's source pixels from mesh_reference.py (numpy's single precision).
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
target_compile_definitions(${exe} PRIVATE QK_ROTATE_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/rotate_reference.py"
                                          QK_MESH_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/mesh_reference.py")
