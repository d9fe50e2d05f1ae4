# The XML reader compares 8-bit words with the identification code's bounded comparison, which
# lives with the media-file code above this folder: the two static libraries reference each
# other, and CMake repeats them on link lines as needed.
target_link_libraries(${lib} PUBLIC qk_formats_riff)
