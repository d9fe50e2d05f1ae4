# The channel table benchmark runs libyuv's ARGBColorTable beside QkDibChannelLUT (scripts/bootstrap
# installs libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
# The Gaussian, histogram and rotation benchmarks run OpenCV's GaussianBlur, calcHist and
# warpAffine beside QkDibGaussianBlur, QkDibHistogram and QkDibRotate (scripts/bootstrap installs
# libopencv-imgproc-dev; only its core and imgproc libraries are linked).
find_library(QK_OPENCV_CORE opencv_core REQUIRED)
find_library(QK_OPENCV_IMGPROC opencv_imgproc REQUIRED)
find_path(QK_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
target_include_directories(bench_${n} SYSTEM PRIVATE ${QK_OPENCV_INCLUDE})
target_link_libraries(bench_${n} PRIVATE ${QK_OPENCV_IMGPROC} ${QK_OPENCV_CORE})
# The rotation benchmark runs pixman's bilinear affine transform beside QkDibRotate
# (scripts/bootstrap installs libpixman-1-dev).
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN)
