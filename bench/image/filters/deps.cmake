# The channel table benchmark runs libyuv's ARGBColorTable beside QkDibChannelLUT (scripts/bootstrap
# installs libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
# The histogram benchmark runs OpenCV's calcHist beside QkDibHistogram (scripts/bootstrap installs
# libopencv-dev).
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
target_include_directories(bench_${n} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(bench_${n} PRIVATE opencv_core opencv_imgproc)
