# Benchmark of URL-encoded parsing plus the request document (see
# bench/urlencoded.sh). Built on request only: cmake --build <dir> --target
# urlencoded_bench.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(urlencoded_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/urlencoded_bench.cpp)
  target_link_libraries(urlencoded_bench PRIVATE cgirelay_gateway benchmark::benchmark)
endif()
