# The format conversion engine shares its row bodies out over an OpenMP team (libgomp).
find_package(OpenMP REQUIRED COMPONENTS CXX)
target_link_libraries(${lib} PUBLIC OpenMP::OpenMP_CXX)
