# The format conversion engine shares its row bodies out over a team of threads of its own.
find_package(Threads REQUIRED)
target_link_libraries(${lib} PUBLIC Threads::Threads)
# PNG and JPEG images: libpng, libjpeg (IJG interface) and libjpeg-turbo's TurboJPEG interface for
# the lossless rotation.
target_link_libraries(${lib} PUBLIC PNG::PNG JPEG::JPEG PkgConfig::TURBOJPEG)
# The image operations' team of threads takes its size from the OpenMP runtime's setting
# (OMP_NUM_THREADS, omp_set_num_threads) where there is one (GCC's libgomp).
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_link_libraries(${lib} PRIVATE OpenMP::OpenMP_CXX)
  target_compile_definitions(${lib} PRIVATE QK_HAVE_OPENMP)
endif()
