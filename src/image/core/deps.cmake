# The format conversion engine shares its row bodies out over a team of threads of its own.
find_package(Threads REQUIRED)
target_link_libraries(${lib} PUBLIC Threads::Threads)
