# The identification benchmark runs libmagic's magic_buffer beside ours.
target_link_libraries(bench_${n} PRIVATE magic)
