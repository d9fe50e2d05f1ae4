# The compositing rows and the inner rows of bilinear scaling are shared out over an OpenMP team
# (GCC's libgomp). Without an OpenMP runtime they run on the calling thread, with the same results.
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_link_libraries(${lib} PRIVATE OpenMP::OpenMP_CXX)
endif()
