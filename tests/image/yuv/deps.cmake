# The repackers are checked byte for byte against libyuv (scripts/bootstrap installs libyuv-dev;
# it ships no pkg-config file) and against ffmpeg's v210 encoder.
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(${exe} PRIVATE ${QK_LIBYUV})
