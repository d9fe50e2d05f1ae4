# The ZIP reader and the archive class inflate, deflate and check CRC-32 with zlib.
target_link_libraries(${lib} PUBLIC ZLIB::ZLIB)
