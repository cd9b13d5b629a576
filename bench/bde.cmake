# The Paradox layer: FindKey beside an SQLite indexed lookup, a full-table
# read beside pxlib's raw record reading, one Post with index regeneration.
add_executable(bde_bench ${CMAKE_CURRENT_LIST_DIR}/bde_bench.cpp)
target_link_libraries(bde_bench PRIVATE korvel_bde PkgConfig::PXLIB PkgConfig::SQLITE benchmark::benchmark)
set_target_properties(bde_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
