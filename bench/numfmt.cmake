# The general number format against snprintf("%.15g") over the same values.
add_executable(numfmt_bench ${CMAKE_CURRENT_LIST_DIR}/numfmt_bench.cpp)
target_link_libraries(numfmt_bench PRIVATE korvel_format benchmark::benchmark)
set_target_properties(numfmt_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
