# The tab control's fades are compared with pixman's OVER composite.
target_link_libraries(${exe} PRIVATE PkgConfig::PIXMAN)
