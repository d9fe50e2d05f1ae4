# The GPU forms run on the machine's OpenCL runtime (scripts/bootstrap installs ocl-icd and pocl's
# CPU device); the library itself never links it. pocl keeps the kernels it compiled in the build
# folder, so later runs skip its compiler, and runs them on the calling thread. The cases that use
# the device run in a CTest entry of their own, apart from the OpenMP teams of the CPU forms
# (tests/CMakeLists.txt, qk_test_apart).
find_package(OpenCL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenCL::OpenCL)
set(qk_test_apart "*OclDevice.*")
set(qk_test_apart_name gpu)
set(qk_test_apart_env "POCL_CACHE_DIR=${QK_POCL_CACHE_DIR}" "POCL_DEVICES=basic" "OMP_NUM_THREADS=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/image/core/pocl_lsan.supp:print_suppressions=0")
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
