# The sub-pixel fetch and the overlay modes run beside pixman's bilinear sampling and separable
# blend modes on the same images (scripts/bootstrap installs libpixman-1-dev); compositing runs
# beside pixman's OVER and libyuv's ARGBBlend, the scalers beside libyuv's ARGBScale (libyuv-dev
# ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN ${QK_LIBYUV})
# The scalers' comparisons run OpenCV's resize beside ours (scripts/bootstrap installs
# libopencv-imgproc-dev; only its core and imgproc libraries are linked).
find_library(QK_OPENCV_CORE opencv_core REQUIRED)
find_library(QK_OPENCV_IMGPROC opencv_imgproc REQUIRED)
find_path(QK_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
target_include_directories(bench_${n} SYSTEM PRIVATE ${QK_OPENCV_INCLUDE})
target_link_libraries(bench_${n} PRIVATE ${QK_OPENCV_IMGPROC} ${QK_OPENCV_CORE})
