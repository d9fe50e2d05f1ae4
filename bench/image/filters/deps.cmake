# The channel table benchmark runs libyuv's ARGBColorTable beside QkDibChannelLUT (scripts/bootstrap
# installs libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
# The Gaussian and histogram benchmarks run OpenCV's GaussianBlur and calcHist beside
# QkDibGaussianBlur and QkDibHistogram (scripts/bootstrap installs libopencv-imgproc-dev; only its
# core and imgproc libraries are linked).
find_library(QK_OPENCV_CORE opencv_core REQUIRED)
find_library(QK_OPENCV_IMGPROC opencv_imgproc REQUIRED)
find_path(QK_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
target_include_directories(bench_${n} SYSTEM PRIVATE ${QK_OPENCV_INCLUDE})
target_link_libraries(bench_${n} PRIVATE ${QK_OPENCV_IMGPROC} ${QK_OPENCV_CORE})
