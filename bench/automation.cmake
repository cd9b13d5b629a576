# Host-call round trips: socket-pair floor, peer-to-peer proxies, bus daemon.
add_executable(automation_bench ${CMAKE_CURRENT_LIST_DIR}/AutomationBench.cpp
  ${PROJECT_SOURCE_DIR}/tests/server/PrivateBus.cpp)
set_target_properties(automation_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
target_include_directories(automation_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
target_link_libraries(automation_bench PRIVATE varko_remote benchmark::benchmark Qt6::Core)
