# The OpenMP runtime (GCC's libgomp), whose setting gives the image team's size.
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_link_libraries(${lib} PRIVATE OpenMP::OpenMP_CXX)
endif()
