# The still-image codecs stand on the OpenEXR library.
find_package(OpenEXR REQUIRED CONFIG)
target_link_libraries(${lib} PRIVATE OpenEXR::OpenEXR)
