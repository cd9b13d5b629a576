# The host's calls as an add-in makes them: over the peer-to-peer channel to
# varko's model in another process, beside the bare socket-pair round trip.
if(TARGET varko_remote)
  add_executable(host_remote_bench ${CMAKE_CURRENT_LIST_DIR}/host_remote_bench.cpp)
  target_link_libraries(host_remote_bench PRIVATE varko_store varko_remote Qt6::Core benchmark::benchmark)
  set_target_properties(host_remote_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BENCH_DIR})
endif()
