# The channel table benchmark runs libyuv's ARGBColorTable beside QkDibChannelLUT (scripts/bootstrap
# installs libyuv-dev; it ships no pkg-config file).
find_library(QK_LIBYUV yuv REQUIRED)
target_link_libraries(bench_${n} PRIVATE ${QK_LIBYUV})
