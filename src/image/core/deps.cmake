# The format conversion engine shares its row bodies out over a team of threads of its own.
find_package(Threads REQUIRED)
target_link_libraries(${lib} PUBLIC Threads::Threads)
# PNG and JPEG images: libpng, libjpeg (IJG interface) and libjpeg-turbo's TurboJPEG interface for
# the lossless rotation.
target_link_libraries(${lib} PUBLIC PNG::PNG JPEG::JPEG PkgConfig::TURBOJPEG)
