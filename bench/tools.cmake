# "Топо" and "Площадь" on one object of 10,000 vertices against the in-process
# host model and over the peer-to-peer channel to the host model in another
# process, beside the cost of one raw host call on each.
add_executable(tools_bench ${CMAKE_CURRENT_LIST_DIR}/tools_bench.cpp)
target_link_libraries(tools_bench PRIVATE korvel_window varko_store varko_remote benchmark::benchmark)
set_target_properties(tools_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
