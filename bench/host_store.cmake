# The cost of one committed point in the map database, by synchronous mode.
add_executable(host_store_bench ${CMAKE_CURRENT_LIST_DIR}/host_store_bench.cpp)
target_link_libraries(host_store_bench PRIVATE varko_store benchmark::benchmark)
set_target_properties(host_store_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
