# The HTTP and FTP clients run on libcurl.
target_link_libraries(${lib} PUBLIC CURL::libcurl)
