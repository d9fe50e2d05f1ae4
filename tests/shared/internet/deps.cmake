# The local servers of the client tests.
target_compile_definitions(${exe} PRIVATE QK_INET_SERVERS="${CMAKE_CURRENT_SOURCE_DIR}/shared/internet/servers.py")
