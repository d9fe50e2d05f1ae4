# The overlay modes are checked against pixman's separable blend modes on opaque pixels.
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
