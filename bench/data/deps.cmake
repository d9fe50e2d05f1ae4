# The XML reader's benchmark reads the same file with libxml2 beside ours.
target_link_libraries(bench_${n} PRIVATE LibXml2::LibXml2)
