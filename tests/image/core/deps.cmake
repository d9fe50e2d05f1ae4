# The exchange's layout test compares against a numpy model (scripts/bootstrap installs
# python3-numpy).
target_compile_definitions(${exe} PRIVATE QK_XCHG_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/xchg_reference.py")
# The conversion engine's fast bodies are checked against a numpy model of their rules.
target_compile_definitions(${exe} PRIVATE QK_CONVERT_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/convert_reference.py")
# The double-precision geometry is checked against numpy.linalg and a numpy Sutherland-Hodgman.
target_compile_definitions(${exe} PRIVATE QK_GEOMETRY_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/geometry_reference.py")
# The rasterizer's coverage is checked against cairo's anti-aliased fill of the same outlines.
target_link_libraries(${exe} PRIVATE PkgConfig::CAIRO)
# The OpenCL glue's kernels run on the machine's OpenCL runtime (scripts/bootstrap installs ocl-icd
# and pocl's CPU device); the library itself never links it. pocl keeps the kernels it compiled in
# the build folder, so later runs skip the compiler, and runs them on the calling thread.
find_package(OpenCL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenCL::OpenCL)
list(APPEND qk_test_env "POCL_CACHE_DIR=${QK_POCL_CACHE_DIR}" "POCL_DEVICES=basic"
     "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/${dir}/pocl_lsan.supp:print_suppressions=0")
# PNGs of every layout, written byte by byte by a script of their own.
target_compile_definitions(${exe} PRIVATE QK_PNG_CASES="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/png_cases.py")
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out abuffer_test.cpp blend_test.cpp bmpdump_test.cpp dibops_test.cpp gamma_test.cpp
    geometry2d3d_test.cpp geometrydp_test.cpp imagefile_test.cpp pixeltype_test.cpp quantize_test.cpp
    quaternion_test.cpp ratapprox_test.cpp)
